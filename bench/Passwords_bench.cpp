// CPU time of the password check of one sign-in: the salted MD5 of every earlier version,
// Argon2id at the server's default cost, and bcrypt at cost 10 (libxcrypt's crypt_r) as the
// usual yardstick.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <cstring>
#include <stdexcept>

#include "identity/store/KelvoServer.PasswordHash.h"

namespace {

void BM_VerifyPassword_MD5(benchmark::State& state) {
  const TServerPasswords md5;
  const auto hashed = TPasswordHash::Make("correct horse", md5);
  for (auto _ : state) benchmark::DoNotOptimize(TPasswordHash::Verify("correct horse", hashed.FHash, hashed.FSalt, md5));
}
BENCHMARK(BM_VerifyPassword_MD5);

void BM_VerifyPassword_Argon2idDefaultCost(benchmark::State& state) {
  TServerPasswords argon2id;  // the configuration's defaults
  argon2id.FHash = "Argon2id";
  const auto hashed = TPasswordHash::Make("correct horse", argon2id);
  for (auto _ : state)
    benchmark::DoNotOptimize(TPasswordHash::Verify("correct horse", hashed.FHash, hashed.FSalt, argon2id));
}
BENCHMARK(BM_VerifyPassword_Argon2idDefaultCost)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword_Bcrypt10(benchmark::State& state) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) throw std::runtime_error("no bcrypt");
  crypt_data data{};
  const std::string stored = crypt_r("correct horse", setting, &data);
  for (auto _ : state) {
    crypt_data check{};
    benchmark::DoNotOptimize(std::strcmp(crypt_r("correct horse", stored.c_str(), &check), stored.c_str()) == 0);
  }
}
BENCHMARK(BM_VerifyPassword_Bcrypt10)->Unit(benchmark::kMillisecond);

}  // namespace
