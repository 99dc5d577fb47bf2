// Password hashes: the salted MD5 of every earlier version, still read, and Argon2id for new
// passwords when the configuration asks for it.
#pragma once

#include <string>

#include "identity/store/KelvoServer.IdentitySettings.h"

class TPasswordHash {
 public:
  /// What goes into the HPASSWORD and SALT columns. An Argon2id hash carries its own salt and
  /// cost; its SALT column is empty.
  struct THashed {
    std::string FHash;
    std::string FSalt;
  };

  /// A new hash of the password by the configured method and cost.
  /// @throws std::runtime_error when the memory that Argon2id asks for cannot be had.
  static THashed Make(const std::string& APassword);
  static THashed Make(const std::string& APassword, const TServerPasswords& ASettings);

  /// Whether the password matches the stored hash. Stored text that is no hash this server makes
  /// (a forged or damaged column, an Argon2id text asking for more memory or passes than any
  /// configuration here would) matches no password; it never raises.
  static bool Verify(const std::string& APassword, const std::string& AStoredHash, const std::string& ASalt);
  static bool Verify(const std::string& APassword, const std::string& AStoredHash, const std::string& ASalt,
                     const TServerPasswords& ASettings);

  /// Whether a stored hash that just verified should be replaced by one of the configured method
  /// and cost (MD5 under Argon2id, or Argon2id of another cost). Never from Argon2id to MD5.
  static bool NeedsRehash(const std::string& AStoredHash);
  static bool NeedsRehash(const std::string& AStoredHash, const TServerPasswords& ASettings);

  /// The most Argon2id hashes that ran at the same time since the last call (which starts the
  /// count again): at most `FArgon2idConcurrency`.
  static int TakeArgon2idPeak();

  static bool IsArgon2id(const std::string& AStoredHash);
  static bool UsesArgon2id(const TServerPasswords& ASettings);
};
