// DatabaseUnavailable: a failure's records against kUnavailableCauses (see
// Unavailability.h).
#include "db/Unavailability.h"

#include <algorithm>

namespace zel {

// Answers true at once for a lost connection, else as soon as one diagnostic record matches one
// row of the table; an error without records gives false.
bool DatabaseUnavailable(const EDatabaseError& error) {
  if (error.ConnectionLost()) {
    return true;
  }
  return std::any_of(
      error.Diagnostics().begin(), error.Diagnostics().end(), [](const TOdbcDiagnostic& record) {
        return std::any_of(kUnavailableCauses.begin(), kUnavailableCauses.end(),
                           [&](const TUnavailableCause& cause) {
                             // State is a prefix: 08001 matches 08, whereas HY000 also needs a
                             // listed native code, such as 5.
                             return std::string_view(record.SqlState).starts_with(cause.State) &&
                                    (cause.Native == 0 || cause.Native == record.NativeError);
                           });
      });
}

}  // namespace zel
