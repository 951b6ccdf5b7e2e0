// Tests for TSpool on real SQLite files: what goes in comes out whole and in
// order, dead letters and their way back, the limit, a spool opened again,
// another process's change, a file that cannot be opened; and a randomized
// run of every operation against a model of the queue.
#include "relay/Spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace zel {
namespace {

using test::TTempFolder;

TReceiptTime At(std::int64_t nanoseconds) {
  return TReceiptTime(std::chrono::nanoseconds(nanoseconds));
}

std::vector<TDatagram> Datagrams(const std::vector<std::string>& texts, std::uint16_t port = 1) {
  std::vector<TDatagram> list;
  for (const std::string& text : texts) {
    list.push_back(
        {text, TSenderAddress::FromIPv4(0xC0000207u), port++, At(1'765'705'267'123'456'789)});
  }
  return list;
}

std::vector<std::string> Texts(std::span<const TSpooledDatagram> read) {
  std::vector<std::string> texts;
  for (const TSpooledDatagram& spooled : read) {
    texts.emplace_back(spooled.Datagram.Data);
  }
  return texts;
}

TEST(Spool, WhatGoesInComesOutWholeAndInOrder) {
  const TTempFolder folder("spool");
  TSpool spool(folder.File("spool.db"), 1 << 20);
  const std::vector<std::string> texts = {"<13>first", "", std::string("nul\0inside", 10),
                                          std::string(8192, 'x'), "\xFF\xFE latin"};
  const std::vector<TDatagram> in = Datagrams(texts, 514);
  ASSERT_EQ(spool.Append(in), in.size());
  EXPECT_EQ(spool.Queued(), in.size());
  const std::span<const TSpooledDatagram> out = spool.Read(10);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].Datagram.Data, in[i].Data);
    EXPECT_EQ(out[i].Datagram.SenderAddress, in[i].SenderAddress);
    EXPECT_EQ(out[i].Datagram.SenderPort, in[i].SenderPort);
    EXPECT_EQ(out[i].Datagram.ReceivedAt, in[i].ReceivedAt);  // to the nanosecond
    if (i > 0) {
      EXPECT_GT(out[i].Sequence, out[i - 1].Sequence);
    }
  }
  spool.Settle(2, {});
  EXPECT_EQ(spool.Queued(), 3u);
  EXPECT_EQ(Texts(spool.Read(10)).front(), texts[2]);
}

TEST(Spool, DeadLettersKeepTheirReasonAndGoBackInArrivalOrder) {
  const TTempFolder folder("spool");
  TSpool spool(folder.File("spool.db"), 1 << 20);
  spool.Append(Datagrams({"a", "b", "c", "d"}));
  spool.Read(4);
  const std::vector<TDeadLetter> dead = {{1, "CHECK constraint failed"}};
  spool.Settle(3, dead);  // a stored, b dead, c stored; d waits
  EXPECT_EQ(spool.Summary().Queued, 1u);
  EXPECT_EQ(spool.Summary().DeadLetters, 1u);
  const std::vector<std::string> directText = {"refused directly"};
  const std::vector<TDatagram> direct = Datagrams(directText);
  ASSERT_TRUE(spool.AddDeadLetter(direct[0], "value too long"));
  EXPECT_EQ(spool.Summary().DeadLetters, 2u);

  EXPECT_EQ(spool.Requeue(), 2u);
  EXPECT_EQ(spool.Summary().DeadLetters, 0u);
  // b arrived before d; the letter refused directly came last.
  EXPECT_EQ(Texts(spool.Read(10)), (std::vector<std::string>{"b", "d", "refused directly"}));
}

TEST(Spool, TakesWhatFitsAndNeverDropsWhatWaits) {
  const TTempFolder folder("spool");
  const std::uint64_t limit = 3 * (TSpool::kRowOverhead + 100);
  TSpool spool(folder.File("spool.db"), limit);
  const std::vector<std::string> texts(5, std::string(100, 'm'));
  EXPECT_EQ(spool.Append(Datagrams(texts)), 3u);
  EXPECT_EQ(spool.Append(Datagrams({"x"})), 0u);
  EXPECT_EQ(spool.Queued(), 3u);
  spool.Read(1);
  spool.Settle(1, {});
  EXPECT_EQ(spool.Append(Datagrams(texts)), 1u);
  EXPECT_EQ(spool.Queued(), 3u);
}

TEST(Spool, WhatWaitsOutlivesTheSpoolObject) {
  const TTempFolder folder("spool");
  {
    TSpool spool(folder.File("spool.db"), 1 << 20);
    spool.Append(Datagrams({"1", "2", "3"}));
    spool.Read(1);
    const std::vector<TDeadLetter> letters = {{0, "refused"}};
    spool.Settle(1, letters);
  }
  TSpool again(folder.File("spool.db"), 1 << 20);
  EXPECT_EQ(again.Summary().Queued, 2u);
  EXPECT_EQ(again.Summary().DeadLetters, 1u);
  again.Append(Datagrams({"4"}));
  EXPECT_EQ(Texts(again.Read(10)), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(again.Summary().OldestArrival, At(1'765'705'267'123'456'789));
}

// zelctl puts dead letters back while the service holds the spool open.
TEST(Spool, SeesWhatAnotherProcessChanged) {
  const TTempFolder folder("spool");
  TSpool service(folder.File("spool.db"), 1 << 20);
  const std::vector<std::string> later = {"later"};
  service.AddDeadLetter(Datagrams(later)[0], "refused");
  {
    TSpool zelctl(folder.File("spool.db"), 1 << 20);
    EXPECT_EQ(zelctl.Requeue(), 1u);
  }
  EXPECT_EQ(service.Queued(), 0u);
  service.Refresh();
  EXPECT_EQ(service.Queued(), 1u);
}

TEST(Spool, AFileThatCannotBeOpenedIsNamed) {
  const TTempFolder folder("spool");
  ::mkdir(folder.File("locked").c_str(), 0500);
  for (const std::string& path :
       {folder.File("missing/spool.db"), folder.File("locked/spool.db")}) {
    if (path.find("locked") != std::string::npos && ::geteuid() == 0) {
      continue;  // root writes anywhere
    }
    try {
      TSpool spool(path, 1 << 20);
      ADD_FAILURE() << path << " opened";
    } catch (const ESpoolError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + path + "\" cannot be opened"), std::string::npos)
          << e.what();
    }
  }
}

// Random appends, reads, settlements with dead letters, requeues and reopens
// against a model: the queue always comes out in arrival order, a settled
// datagram never comes back unless requeued as a dead letter, and nothing
// else is lost or doubled.
TEST(Spool, ARandomRunAgreesWithTheModel) {
  const TTempFolder folder("spool");
  std::mt19937 random(20261214);
  std::unique_ptr<TSpool> spool = std::make_unique<TSpool>(folder.File("spool.db"), 1 << 22);
  std::map<std::uint64_t, std::string> queued;  // by arrival
  std::map<std::uint64_t, std::string> dead;
  std::uint64_t arrival = 0;
  std::vector<std::string> read;
  std::vector<std::uint64_t> readArrivals;
  std::map<std::string, std::uint64_t> arrivalOf;
  for (int step = 0; step < 400; ++step) {
    const int what = static_cast<int>(random() % 10);
    if (what < 4) {
      std::vector<std::string> texts;
      for (std::uint32_t i = random() % 20; i > 0; --i) {
        texts.push_back("m" + std::to_string(arrival));
        arrivalOf[texts.back()] = arrival;
        queued[arrival++] = texts.back();
      }
      ASSERT_EQ(spool->Append(Datagrams(texts)), texts.size());
      read.clear();  // a Read is settled before new datagrams come, as the store does
    } else if (what < 7) {
      read = Texts(spool->Read(random() % 30));
      std::vector<std::string> expected;
      for (const auto& [at, text] : queued) {
        if (expected.size() == read.size()) {
          break;
        }
        expected.push_back(text);
      }
      ASSERT_EQ(read, expected) << "step " << step;
      if (read.empty()) {
        continue;
      }
      const std::size_t ended = 1 + random() % read.size();
      std::vector<TDeadLetter> letters;
      for (std::size_t i = 0; i < ended; ++i) {
        const std::uint64_t at = arrivalOf[read[i]];
        if (random() % 4 == 0) {
          letters.push_back({i, "refused"});
          dead[at] = read[i];
        }
        queued.erase(at);
      }
      spool->Settle(ended, letters);
    } else if (what < 8) {
      EXPECT_EQ(spool->Requeue(), dead.size());
      queued.merge(dead);
      dead.clear();
    } else {
      spool = std::make_unique<TSpool>(folder.File("spool.db"), 1 << 22);
    }
    const TSpoolSummary summary = spool->Summary();
    ASSERT_EQ(summary.Queued, queued.size()) << "step " << step;
    ASSERT_EQ(summary.DeadLetters, dead.size()) << "step " << step;
  }
}

}  // namespace
}  // namespace zel
