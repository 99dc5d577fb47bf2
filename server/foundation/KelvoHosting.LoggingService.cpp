/*
 * Implements the process-wide diagnostic log: each entry is wrapped as {"Thread": id, category:
 * record} and goes to an open log file, to a host's custom output, or to both. SetupFileOutput
 * opens the file and writes a header that opens the "Log" array. Log then appends comma-separated
 * entries under FWriterLock and flushes each one, and CloseFile ends the array so the file is
 * valid JSON. The atomics FFileOpen and FOutput let the enabled test and Log find their outputs
 * without the writer lock. RegisterKelvoLoggingService and UnregisterKelvoLoggingService create
 * the one shared instance and publish or withdraw it in KelvoServices().
 */
#include "foundation/KelvoHosting.LoggingService.h"

#include "api/KelvoServerAPI.JSON.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/KelvoServerAPI.Format.h"
#include "foundation/KelvoServer.Config.h"

namespace {

// The kernel's id of the calling thread: the number that ps, top and gdb show.
uint64_t CurrentThreadId() {
  // thread_local caches the result, so the system call is made once per thread.
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

// Local time with milliseconds and the offset from UTC: 2026-12-11T09:27:24.120+01:00.
std::string LocalTimeISO8601(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second: for example, 1234567 ms since the epoch gives 567,
  // printed as ".567".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC: 3600 gives 60 minutes and "+01:00"; -19800 gives -330,
  // printed as "-05:30".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long abs_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", stamp, static_cast<int>(millis),
                offset_minutes < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
  return text;
}

// The header line up to and including the opening bracket of the "Log" array.
std::string HeaderLine() {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("Application");
  writer.String(TKelvoConfiguration::CurrentDirectory() + TKelvoConfiguration::ModuleFileName());
  writer.Key("Started");
  writer.String(LocalTimeISO8601(std::chrono::system_clock::now()));
  writer.Key("Log");
  writer.StartArray();
  // The object and the array are left open here; CloseFile writes the matching "]}". The newline
  // puts the first entry on its own line.
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

void WriteText(std::FILE* file, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), file);
}

// Function-local static shared by Register and Unregister, so both act on the same instance.
std::shared_ptr<TKelvoLoggingService>& ServiceInstance() {
  static std::shared_ptr<TKelvoLoggingService> service;
  return service;
}

}  // namespace

// Taking the lock lets a write in progress finish before the file is closed and completed.
TKelvoLoggingService::~TKelvoLoggingService() {
  std::lock_guard<std::mutex> lock(FWriterLock);
  CloseFile();
  FOutput.store(nullptr);
}

bool TKelvoLoggingService::GetLoggingEnabled() const {
  // The acquire load pairs with the release store in SetupFileOutput. An open file enables logging
  // even when the custom output's test would say no.
  if (FFileOpen.load(std::memory_order_acquire)) return true;
  const auto output = FOutput.load();
  if (!output) return false;
  return !output->FEnabledFunc || output->FEnabledFunc();
}

void TKelvoLoggingService::Log(const std::string& category, const rapidjson::Value& json) {
  // Returns before building anything when there is no output, so disabled logging costs one check.
  if (!GetLoggingEnabled()) return;

  rapidjson::Document entry;
  entry.SetObject();
  auto& allocator = entry.GetAllocator();
  entry.AddMember("Thread", CurrentThreadId(), allocator);
  // Category and record are deep-copied into the entry's allocator, so the caller's json is only
  // read.
  entry.AddMember(rapidjson::Value(category, allocator), rapidjson::Value(json, allocator),
                  allocator);

  if (FFileOpen.load(std::memory_order_acquire)) {
    // Serialise outside the lock; only the write itself is serialised.
    // Records carry client text (paths, headers): written so that it is valid JSON whatever
    // bytes the client sent.
    const std::string text = JSONToText(entry);
    std::lock_guard<std::mutex> lock(FWriterLock);
    // Checked again under the lock, because the file may have closed between the FFileOpen load
    // and taking the lock.
    if (FWriter) {
      // The comma goes before every entry but the first, so the array never ends in a trailing
      // comma.
      if (!FLogIsEmpty) WriteText(FWriter, ",\n");
      std::fwrite(text.data(), 1, text.size(), FWriter);
      // Flushed per entry so that the log shows what happened up to a crash.
      std::fflush(FWriter);
      FLogIsEmpty = false;
    }
  }

  // The loaded shared_ptr keeps this output alive for the whole call, even if SetupCustomOutput
  // replaces it meanwhile.
  if (const auto output = FOutput.load(); output && output->FOutputProc) {
    // The custom output's own enabled test applies here even when an open file made logging
    // enabled.
    if (output->FEnabledFunc && !output->FEnabledFunc()) return;
    // With FSynchronize, calls are serialised through that output's mutex; otherwise the procedure
    // may run on several threads at once.
    if (output->FSynchronize) {
      std::lock_guard<std::mutex> lock(output->FCallLock);
      output->FOutputProc(category, entry);
    } else {
      output->FOutputProc(category, entry);
    }
  }
}

void TKelvoLoggingService::CloseFile() {
  if (!FWriter) return;
  // Cleared first so that Log calls stop choosing the file path before it is closed.
  FFileOpen.store(false, std::memory_order_release);
  // For an empty log the result is the header, then "]}", so the file still holds a valid JSON
  // document with an empty array.
  if (!FLogIsEmpty) WriteText(FWriter, "\n");
  WriteText(FWriter, "]}\n");
  std::fclose(FWriter);
  FWriter = nullptr;
  FFileName.clear();
  FLogIsEmpty = true;
}

void TKelvoLoggingService::SetupFileOutput(const std::string& file_name, bool append) {
  std::lock_guard<std::mutex> lock(FWriterLock);
  // Any earlier file is closed and completed before a new one opens; an empty name only closes.
  CloseFile();
  if (file_name.empty()) return;
  // "e": the log file is not inherited by programs the server starts.
  std::FILE* file = std::fopen(file_name.c_str(), append ? "ae" : "we");
  if (!file) {
    std::cerr << Format("kelvoserver: cannot open log file %s: %s",
                        {file_name, std::strerror(errno)})
              << std::endl;
    return;
  }
  WriteText(file, HeaderLine());
  // A header that cannot be flushed leaves no file output, just as a failed open does.
  if (std::fflush(file) != 0) {
    std::cerr << Format("kelvoserver: cannot write log file %s: %s",
                        {file_name, std::strerror(errno)})
              << std::endl;
    std::fclose(file);
    return;
  }
  FWriter = file;
  FFileName = file_name;
  FLogIsEmpty = true;
  // Stored last with release ordering, after the writer fields are set.
  FFileOpen.store(true, std::memory_order_release);
}

void TKelvoLoggingService::SetupCustomOutput(TKelvoLoggingEnabledFunc enabled,
                                             TKelvoLoggingOutputProc output, bool synchronize) {
  // Passing neither a test nor a procedure removes the custom output.
  if (!enabled && !output) {
    FOutput.store(nullptr);
    return;
  }
  auto custom = std::make_shared<TCustomOutput>();
  custom->FEnabledFunc = std::move(enabled);
  custom->FOutputProc = std::move(output);
  custom->FSynchronize = synchronize;
  // An atomic replace: a Log call already holding the old output finishes with it.
  FOutput.store(std::move(custom));
}

std::string TKelvoLoggingService::GetFileName() const {
  std::lock_guard<std::mutex> lock(FWriterLock);
  return FFileName;
}

void KelvoLogOtherError(const std::string& exception_class, const std::string& message) {
  // The record is built only when some output is enabled.
  if (!KelvoLoggingEnabled()) return;
  rapidjson::Document record;
  record.SetObject();
  auto& a = record.GetAllocator();
  record.AddMember("Type", "Other", a);
  record.AddMember("Exception", rapidjson::Value(exception_class.c_str(), a), a);
  record.AddMember("Message", rapidjson::Value(message.c_str(), a), a);
  KelvoLog("Error", record);
}

void RegisterKelvoLoggingService() {
  auto& service = ServiceInstance();
  // Repeated calls reuse the same instance, so an open log file survives re-registration.
  if (!service) service = std::make_shared<TKelvoLoggingService>();
  KelvoServices().Add<IKelvoLoggingService>(service);
  KelvoServices().Add<IKelvoLoggingSetupService>(service);
}

void UnregisterKelvoLoggingService() {
  auto& service = ServiceInstance();
  if (!service) return;
  // Only our own registrations are removed; a host may have installed another service.
  if (KelvoServices().Get<IKelvoLoggingService>() == service) {
    KelvoServices().Remove<IKelvoLoggingService>();
  }
  if (KelvoServices().Get<IKelvoLoggingSetupService>() == service) {
    KelvoServices().Remove<IKelvoLoggingSetupService>();
  }
  // An empty name closes the log file, writing its closing "]}", before this function's reference
  // is dropped.
  service->SetupFileOutput({}, false);
  service.reset();
}
