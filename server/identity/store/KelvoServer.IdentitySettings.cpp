/*
 * Fills the session, password and throttle groups from their own sections; every number goes
 * through ReadSettingBounded with a default, then a lowest and a highest value, and the hash
 * method is plain text.
 */
#include "identity/store/KelvoServer.IdentitySettings.h"

TIdentitySettings TIdentitySettings::Read(const TIniFile& AIni) {
  TIdentitySettings s;
  TServerSessions& sessions = s.FSessions;
  // The highest lifetime is 100 × 365 × 86400 = 3,153,600,000 seconds, about a century, which is
  // beyond the int range, so the product is computed in long long.
  sessions.FLifetime = ReadSettingBounded(AIni, "Server.Sessions", "Lifetime", 0, 0, 100LL * 365 * 86400);
  sessions.FSliding = AIni.ReadBool("Server.Sessions", "Sliding", false);
  sessions.FMultiple = AIni.ReadBool("Server.Sessions", "Multiple", false);
  // The bounds 1 to 1000 keep the narrowing cast to int exact.
  sessions.FMaxPerUser = static_cast<int>(ReadSettingBounded(AIni, "Server.Sessions", "MaxPerUser", 10, 1, 1000));

  TServerPasswords& passwords = s.FPasswords;
  passwords.FHash = ReadSettingText(AIni, "Server.Passwords", "Hash", "MD5");
  passwords.FArgon2idOpsLimit = ReadSettingBounded(AIni, "Server.Passwords", "Argon2idOpsLimit", 2, 1, 64);
  // The memory cost is in KiB, from 8 KiB up to 4 × 1024 × 1024 KiB, which is 4 GiB.
  passwords.FArgon2idMemLimitKiB =
      ReadSettingBounded(AIni, "Server.Passwords", "Argon2idMemLimit", 19456, 8, 4LL * 1024 * 1024);
  passwords.FArgon2idConcurrency =
      static_cast<int>(ReadSettingBounded(AIni, "Server.Passwords", "Argon2idConcurrency", 2, 1, 64));

  TSignInThrottleSettings& throttle = s.FSignInThrottle;
  throttle.FMaxFailuresPerUser =
      static_cast<int>(ReadSettingBounded(AIni, "Server.SignInThrottle", "MaxFailuresPerUser", 0, 0, 1000000));
  throttle.FMaxFailuresPerAddress =
      static_cast<int>(ReadSettingBounded(AIni, "Server.SignInThrottle", "MaxFailuresPerAddress", 0, 0, 1000000));
  // A throttle window runs from one second to a day (86400 seconds); 0 is not accepted here,
  // unlike the failure limits.
  throttle.FWindow = ReadSettingBounded(AIni, "Server.SignInThrottle", "Window", 300, 1, 86400);
  return s;
}
