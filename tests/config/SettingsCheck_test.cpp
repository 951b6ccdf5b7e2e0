// Tests for CheckSettings: one table of files and what is said of them.
#include "config/SettingsCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel {
namespace {

// Runs CheckSettings over ini text held in memory and pins down the exact wording of what it
// reports. Findings reduces each result to its Text, in the order CheckSettings gives them, so
// that a case can state its whole outcome as a list of strings. The table test compares those
// lists in full, so an extra, absent or reordered finding fails just as changed wording does. The
// second test checks NameDistance, the measure of how far apart two names are, by itself.
std::vector<std::string> Findings(std::string_view content) {
  std::vector<std::string> texts;
  for (const TSettingsFinding& finding : CheckSettings(content)) {
    texts.push_back(finding.Text);
  }
  return texts;
}

TEST(SettingsCheck, EachDoubtfulSettingGivesItsFinding) {
  const struct {
    const char* Name;
    std::string Content;
    std::vector<std::string> Findings;
  } cases[] = {
      {"a clean file",
       "; comment\n[zel]\nBindingIP=127.0.0.1\nBindingPort=0x202\n[sql]\nCSPattern=x\n"
       "GroupCommit=1000\nSpoolLimit=2G\n[sys]\nHaltOnErrors=0\n",
       {}},
      {"empty values ask for the defaults", "[zel]\nBindingPort=\n[sys]\nHaltOnErrors=\n", {}},
      {"a key typo",
       "[zel]\nBindingPrt=5515\n",
       {"line 2: BindingPrt is no key of [zel] (did you mean BindingPort?); it is ignored"}},
      {"a section typo",
       "[zle]\nBindingPort=5515\n",
       {"line 1: [zle] is no section of zellog.ini (did you mean [zel]?); its keys are ignored"}},
      {"a key in another section",
       "[sql]\nHaltOnErrors=0\n",
       {"line 2: HaltOnErrors is no key of [sql]; it belongs in [sys]; it is ignored"}},
      {"a word for a flag",
       "[sys]\nHaltOnErrors=false\n",
       {"line 2: [sys] HaltOnErrors=false: a flag is a number, 0 for off, any other for on; "
        "the word gives the default 1"}},
      {"a value that does not convert",
       "[zel]\nBindingPort=51a4\n[sql]\nSpoolLimit=1 GB\n",
       {"line 2: [zel] BindingPort=51a4 is not a number; the default 514 applies",
        "line 4: [sql] SpoolLimit=1 GB is not a size (bytes, or with K, M, G or T); the default "
        "1G applies"}},
      {"above the most taken",
       "[sql]\nGroupCommit=20000\n",
       {"line 2: [sql] GroupCommit=20000 counts as 10000, the most taken"}},
      {"set twice, and a second section",
       "[zel]\nBindingPort=1\nbindingport=2\n[sys]\n[ZEL]\nBindingPort=3\n",
       {"line 3: [zel] BindingPort is set again; only the first, on line 2, counts",
        "line 5: a second [ZEL] section is never read; only the first counts"}},
      {"nothing near",
       "[zel]\nCompletelyDifferent=1\n",
       {"line 2: CompletelyDifferent is no key of [zel]; it is ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Findings( is the function above; the field of the same name is reached only through c.
    EXPECT_EQ(Findings(c.Content), c.Findings);
  }
}

TEST(SettingsCheck, NameDistance) {
  // One inserted "o" is the whole distance, so letter case costs nothing.
  EXPECT_EQ(NameDistance("BindingPrt", "bindingport"), 1u);
  EXPECT_EQ(NameDistance("", "abc"), 3u);
  EXPECT_EQ(NameDistance("Spool", "Spool"), 0u);
  // Two replacements (k to s, e to i) and an added g make 3.
  EXPECT_EQ(NameDistance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace zel
