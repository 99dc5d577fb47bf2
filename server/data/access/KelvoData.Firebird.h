// The server's own thin layer over Firebird's object-oriented API: named, pooled connection
// definitions, transactions, statements with named parameters, batches, stored procedures, and
// engine errors classified so that callers can react to lock conflicts and key violations.
//
// Nothing above this layer sees a Firebird interface. A `TFBConnection` belongs to one thread at
// a time; the definitions registry and the pools are thread-safe.
#pragma once

#include "data/access/KelvoData.FBConnection.h"
#include "data/access/KelvoData.FBErrors.h"
#include "data/access/KelvoData.FBStatement.h"
