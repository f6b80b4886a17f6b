#pragma once
// What the SQLite and PostgreSQL drivers say and do alike.
#include <chrono>

namespace rerev::db {

inline constexpr const char* kTxDone = "the transaction has already ended";
inline constexpr const char* kClosed = "the database is closed";

// How often a waiter (for a connection, or on a running statement) looks at its context.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

}  // namespace rerev::db
