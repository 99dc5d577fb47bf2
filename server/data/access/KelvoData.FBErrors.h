// Failures of the database engine and of the data-access layer, classified so that callers can
// react to lock conflicts, key violations and lost connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/KelvoServerAPI.Exceptions.h"

enum class TFBErrorKind {
  Other,
  /// Lock conflict, deadlock, update conflict, lock time-out: another transaction holds the row.
  RecordLocked,
  /// Unique, primary or foreign key violated.
  KeyViolation,
  /// The attachment is gone (server shut down, attachment cancelled, network failure).
  ConnectionLost,
  /// No pooled connection became free within the pool's wait time.
  PoolExhausted,
};

/// A failure of the database engine or of this layer. `what()` is the engine's message text
/// (the lines of the status vector, joined by "\n").
class EFBError : public EKelvoException {
 public:
  explicit EFBError(const std::string& message, TFBErrorKind kind = TFBErrorKind::Other,
                    std::vector<intptr_t> codes = {});
  TFBErrorKind Kind() const { return FKind; }
  /// The engine's error codes (isc_...) in status-vector order; empty for errors of this layer.
  const std::vector<intptr_t>& Codes() const { return FCodes; }
  bool HasCode(intptr_t code) const;

 private:
  TFBErrorKind FKind;
  std::vector<intptr_t> FCodes;
};

/// Kind of an engine failure from its error codes.
TFBErrorKind ClassifyFBErrorCodes(const std::vector<intptr_t>& codes);
/// Kind of an engine failure from its error codes and its text. A row that a concurrent
/// transaction deleted and committed while this one was about to change it ("cannot update
/// erased record", which the engine reports with a general code and only that text) is the same
/// conflict as a row another transaction holds: it goes away when the work is repeated.
TFBErrorKind ClassifyFBError(const std::vector<intptr_t>& codes, const std::string& text);
