/*
 * Makes and checks password hashes: salted MD5 with a fresh salt, or Argon2id through libsodium
 * when the settings name it. Verify picks the method by the "$argon2id$" prefix and screens an
 * Argon2id text's cost parameters before libsodium runs, and NeedsRehash compares a stored hash
 * with the configured method and cost. Every Argon2id hash and verification waits for a turn in
 * one process-wide gate, and libsodium is initialised once before its first use. The overloads
 * without settings read the handed-over identity settings.
 */
#include "identity/store/KelvoServer.PasswordHash.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "data/access/KelvoServer.Utility.h"

namespace {

// This prefix is all IsArgon2id looks at, and IsAcceptableArgon2id begins its parse right after
// it.
constexpr const char* kArgon2idPrefix = "$argon2id$";
// Highest cost a stored hash may ask for, whatever the configuration: a hash text in the
// column with "m=4294967295" or "t=4294967295" must not make one sign-in take all memory or a
// day of CPU time.
constexpr unsigned long long kMaxStoredMemKiB = 1024ULL * 1024;  // 1 GiB
constexpr unsigned long long kMaxStoredPasses = 64;

// call_once runs sodium_init once across all threads; if it throws, the flag stays unset and the
// next call tries again.
void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

unsigned long long OpsLimit(const TServerPasswords& s) { return static_cast<unsigned long long>(s.FArgon2idOpsLimit); }
// Widened to size_t before multiplying, so the default 19456 KiB becomes 19,922,944 bytes without
// overflow.
size_t MemLimitBytes(const TServerPasswords& s) { return static_cast<size_t>(s.FArgon2idMemLimitKiB) * 1024; }

// Reads "NAME=<digits>" at `pos` of `text`, followed by `end`; moves `pos` past `end`.
bool ReadParameter(const std::string& text, size_t& pos, const char* name, char end, unsigned long long& value) {
  // For name "m" at "m=19456,t=2,…": head "m=" matches, from_chars reads 19456 and stops at ',',
  // and pos moves past that comma. Missing digits, a value too large for unsigned long long, the
  // end of the text, or any other following character all fail.
  const std::string head = std::string(name) + "=";
  if (text.compare(pos, head.size(), head) != 0) return false;
  pos += head.size();
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr == first || ptr == last || *ptr != end) return false;
  pos = static_cast<size_t>(ptr - text.data()) + 1;
  return true;
}

// "$argon2id$v=19$m=M,t=T,p=1$salt$hash" within the limits: the only Argon2id text verified.
bool IsAcceptableArgon2id(const std::string& stored, const TServerPasswords& settings) {
  // crypto_pwhash_STRBYTES counts the terminating NUL, so the text must be shorter; an embedded
  // NUL would make c_str() end before what was checked here.
  if (stored.size() >= crypto_pwhash_STRBYTES || stored.find('\0') != std::string::npos) return false;
  if (stored.rfind(kArgon2idPrefix, 0) != 0) return false;
  size_t pos = std::char_traits<char>::length(kArgon2idPrefix);
  unsigned long long version = 0, memory = 0, passes = 0, lanes = 0;
  if (!ReadParameter(stored, pos, "v", '$', version) || !ReadParameter(stored, pos, "m", ',', memory) ||
      !ReadParameter(stored, pos, "t", ',', passes) || !ReadParameter(stored, pos, "p", '$', lanes))
    return false;
  // Each limit is the larger of the fixed cap and the configured cost, so a configuration above
  // the cap (for example 2097152 KiB) still verifies the hashes it made.
  const unsigned long long max_memory =
      std::max<unsigned long long>(kMaxStoredMemKiB, static_cast<unsigned long long>(settings.FArgon2idMemLimitKiB));
  const unsigned long long max_passes = std::max<unsigned long long>(kMaxStoredPasses, OpsLimit(settings));
  // Version 19 and one lane are what crypto_pwhash_str_alg writes; memory 8 and passes 1 are the
  // lowest the settings allow.
  return version == 19 && lanes == 1 && memory >= 8 && memory <= max_memory && passes >= 1 && passes <= max_passes;
}

// Each Argon2id hash holds its whole memory cost (19 MiB by default) for as long as it runs: a
// burst of sign-ins on every request thread would add those up. So at most
// `FArgon2idConcurrency` run at once in the process and the others wait for a turn.
class TArgon2idTurns {
 public:
  // A function-local static, so every thread shares the one gate, created on first use.
  static TArgon2idTurns& Instance() {
    static TArgon2idTurns turns;
    return turns;
  }

  template <class F>
  auto Run(int ALimit, F&& AHash) {
    // A limit below 1 counts as 1; a limit of 0 would make every caller wait forever.
    Enter(std::max(1, ALimit));
    // The guard's destructor gives the turn back even when the hash throws.
    struct TLeave {
      TArgon2idTurns& FTurns;
      ~TLeave() { FTurns.Leave(); }
    } leave{*this};
    return AHash();
  }

  int TakePeak() {
    std::lock_guard lock(FLock);
    // Resets the peak to the hashes still running, so those count toward the next period too.
    return std::exchange(FPeak, FRunning);
  }

 private:
  void Enter(int ALimit) {
    std::unique_lock lock(FLock);
    // The predicate is checked again after every wake-up, each waiter against its own limit.
    FFree.wait(lock, [&] { return FRunning < ALimit; });
    FPeak = std::max(FPeak, ++FRunning);
  }
  void Leave() {
    {
      std::lock_guard lock(FLock);
      --FRunning;
    }
    // Waiters may have been given different limits (the settings are per call): wake them all.
    FFree.notify_all();
  }

  std::mutex FLock;
  std::condition_variable FFree;
  int FRunning = 0;
  int FPeak = 0;
};

bool VerifyMd5(const std::string& password, const std::string& stored, const std::string& salt) {
  // A stored MD5 hash has exactly 32 characters; any other text, an empty column included, matches
  // nothing.
  if (stored.size() != 32) return false;
  const std::string hash = TAuthentication::HashMd5(password + salt);
  // sodium_memcmp takes the same time wherever the bytes differ; the size test keeps it within
  // both strings.
  return hash.size() == stored.size() && sodium_memcmp(hash.data(), stored.data(), hash.size()) == 0;
}

}  // namespace

int TPasswordHash::TakeArgon2idPeak() { return TArgon2idTurns::Instance().TakePeak(); }

bool TPasswordHash::IsArgon2id(const std::string& AStoredHash) { return AStoredHash.rfind(kArgon2idPrefix, 0) == 0; }

bool TPasswordHash::UsesArgon2id(const TServerPasswords& ASettings) {
  std::string method = ASettings.FHash;
  // Compared ignoring case; any other value, an unknown one included, means MD5.
  for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return method == "argon2id";
}

TPasswordHash::THashed TPasswordHash::Make(const std::string& APassword) {
  return Make(APassword, KelvoSettings<TIdentitySettings>().FPasswords);
}

TPasswordHash::THashed TPasswordHash::Make(const std::string& APassword, const TServerPasswords& ASettings) {
  if (!UsesArgon2id(ASettings)) {
    const std::string salt = TAuthentication::GenerateSalt();
    return {TAuthentication::HashMd5(APassword + salt), salt};
  }
  InitSodium();
  // libsodium writes a NUL-terminated text into this buffer, so the std::string below ends at that
  // NUL.
  char text[crypto_pwhash_STRBYTES];
  // The hash runs inside a turn, so it counts against FArgon2idConcurrency.
  const int failed = TArgon2idTurns::Instance().Run(ASettings.FArgon2idConcurrency, [&] {
    return crypto_pwhash_str_alg(text, APassword.data(), APassword.size(), OpsLimit(ASettings),
                                 MemLimitBytes(ASettings), crypto_pwhash_ALG_ARGON2ID13);
  });
  if (failed != 0)
    throw std::runtime_error("Argon2id could not get the memory its cost setting asks for");
  // The salt stays empty because the Argon2id text carries its own.
  return {std::string(text), std::string()};
}

bool TPasswordHash::Verify(const std::string& APassword, const std::string& AStoredHash, const std::string& ASalt) {
  return Verify(APassword, AStoredHash, ASalt, KelvoSettings<TIdentitySettings>().FPasswords);
}

bool TPasswordHash::Verify(const std::string& APassword, const std::string& AStoredHash, const std::string& ASalt,
                           const TServerPasswords& ASettings) {
  // Text without the Argon2id prefix always goes to the MD5 check.
  if (!IsArgon2id(AStoredHash)) return VerifyMd5(APassword, AStoredHash, ASalt);
  // Rejected before libsodium allocates the memory the text asks for.
  if (!IsAcceptableArgon2id(AStoredHash, ASettings)) return false;
  InitSodium();
  // Verification costs as much as hashing, so it waits for a turn too.
  return TArgon2idTurns::Instance().Run(ASettings.FArgon2idConcurrency, [&] {
    return crypto_pwhash_str_verify(AStoredHash.c_str(), APassword.data(), APassword.size()) == 0;
  });
}

bool TPasswordHash::NeedsRehash(const std::string& AStoredHash) {
  return NeedsRehash(AStoredHash, KelvoSettings<TIdentitySettings>().FPasswords);
}

bool TPasswordHash::NeedsRehash(const std::string& AStoredHash, const TServerPasswords& ASettings) {
  // Under MD5 nothing is rehashed, so an Argon2id hash never goes back to MD5.
  if (!UsesArgon2id(ASettings)) return false;
  if (!IsArgon2id(AStoredHash)) return true;
  InitSodium();
  // libsodium returns 1 when the cost differs and -1 for text it cannot parse; both count as
  // needing a rehash.
  return crypto_pwhash_str_needs_rehash(AStoredHash.c_str(), OpsLimit(ASettings), MemLimitBytes(ASettings)) != 0;
}
