// Identity's settings: sessions, password hashes and the sign-in throttle, each read from its
// own section. The module reads them at start and hands them over
// (`KelvoSettings<TIdentitySettings>()`); until then every setting has its default.
#pragma once

#include <string>

#include "foundation/KelvoServer.Config.h"

/// `[Server.Sessions]`: every setting off keeps one token per user that never expires.
struct TServerSessions {
  /// Seconds a session token stays valid; 0 = until sign-out or the next sign-in.
  long long FLifetime = 0;
  /// The lifetime counts from the token's last use instead of from the sign-in.
  bool FSliding = false;
  /// A sign-in adds a session instead of replacing the user's one token.
  bool FMultiple = false;
  /// With `FMultiple`: the most sessions one user holds; a sign-in beyond ends the oldest.
  int FMaxPerUser = 10;
};

/// `[Server.Passwords]`: how new password hashes are made.
struct TServerPasswords {
  /// "MD5" (salted MD5, the stored format of every earlier version) or "Argon2id".
  std::string FHash = "MD5";
  /// Argon2id passes over memory and memory in KiB (the OWASP minimum by default).
  long long FArgon2idOpsLimit = 2;
  long long FArgon2idMemLimitKiB = 19456;
  /// Argon2id hashes computed at once in one process; more wait their turn. Each holds its
  /// whole memory cost while it runs.
  int FArgon2idConcurrency = 2;
};

/// `[Server.SignInThrottle]`: failed sign-ins allowed in a window before 429; 0 = no limit.
struct TSignInThrottleSettings {
  int FMaxFailuresPerUser = 0;
  int FMaxFailuresPerAddress = 0;
  long long FWindow = 300;
};

struct TIdentitySettings {
  TServerSessions FSessions;
  TServerPasswords FPasswords;
  TSignInThrottleSettings FSignInThrottle;

  /// Reads the three sections; a value that is missing, not a number or out of range is the
  /// default.
  static TIdentitySettings Read(const TIniFile& AIni);
};
