/*
 * Maps the engine's status codes, and in one case its message text, to the error kind that callers
 * act on; EFBError carries that kind and the codes with the message. ClassifyFBError builds on
 * ClassifyFBErrorCodes and consults the text only when the codes alone give Other.
 */
#include "data/access/KelvoData.FBErrors.h"

#include <ibase.h>

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// Errors

EFBError::EFBError(const std::string& message, TFBErrorKind kind, std::vector<intptr_t> codes)
    : EKelvoException(message), FKind(kind), FCodes(std::move(codes)) {}

bool EFBError::HasCode(intptr_t code) const {
  // Matches the code at any position in the status vector, not only the first one.
  return std::find(FCodes.begin(), FCodes.end(), code) != FCodes.end();
}

TFBErrorKind ClassifyFBError(const std::vector<intptr_t>& codes, const std::string& text) {
  const TFBErrorKind kind = ClassifyFBErrorCodes(codes);
  // The text test runs only when no code matched, so a kind found by code always wins over the
  // message.
  if (kind == TFBErrorKind::Other && text.find("cannot update erased record") != std::string::npos)
    return TFBErrorKind::RecordLocked;
  return kind;
}

TFBErrorKind ClassifyFBErrorCodes(const std::vector<intptr_t>& codes) {
  // The first code in status-vector order that hits a case decides the kind, and later codes are
  // not looked at: {isc_deadlock, isc_network_error} gives RecordLocked.
  for (const intptr_t code : codes) {
    switch (code) {
      case isc_lock_conflict:
      case isc_deadlock:
      case isc_update_conflict:
      case isc_lock_timeout:
      // The row changed under the statement as it was fetched (its writer committed and the
      // version it was reading went away): another try finds it settled.
      case isc_no_cur_rec:
        return TFBErrorKind::RecordLocked;
      case isc_unique_key_violation:
      case isc_no_dup:
      case isc_foreign_key:
        return TFBErrorKind::KeyViolation;
      case isc_network_error:
      case isc_net_read_err:
      case isc_net_write_err:
      case isc_conn_lost:
      case isc_att_shutdown:
      case isc_shutdown:
        return TFBErrorKind::ConnectionLost;
      default:
        break;
    }
  }
  // Also the result for an empty code vector.
  return TFBErrorKind::Other;
}
