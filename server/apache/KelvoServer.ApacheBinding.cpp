// The Apache 2.4 binding: the module record, its directive, and its hooks. Everything
// behind it works on the web layer's request and response and never sees request_rec.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpd.h"
#include "apr_strings.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "ap_mpm.h"
#include "unixd.h"

#include "foundation/KelvoServer.ClientWatch.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.IniFile.h"
#include "foundation/KelvoServer.Metrics.h"
#include "host/KelvoServer.Module.h"
#include "host/KelvoServer.WebvaneModule.h"

extern "C" module AP_MODULE_DECLARE_DATA kelvoserver_module;
// What APLOG_USE_MODULE declares, written out: its own declaration lacks C linkage.
static int* const aplog_module_index = &(kelvoserver_module.module_index);

namespace {

struct TServerConfig {
  const char* FConfigFile = nullptr;  // KelvoServerConfig
};

struct TDirConfig {
  const char* FLocation = nullptr;  // the <Location> the handler was set in
};

void* CreateServerConfig(apr_pool_t* pool, server_rec*) {
  auto* config = static_cast<TServerConfig*>(apr_pcalloc(pool, sizeof(TServerConfig)));
  return config;
}

void* MergeServerConfig(apr_pool_t* pool, void* base_conf, void* add_conf) {
  auto* merged = static_cast<TServerConfig*>(apr_pcalloc(pool, sizeof(TServerConfig)));
  auto* base = static_cast<TServerConfig*>(base_conf);
  auto* add = static_cast<TServerConfig*>(add_conf);
  merged->FConfigFile = add->FConfigFile ? add->FConfigFile : base->FConfigFile;
  return merged;
}

void* CreateDirConfig(apr_pool_t* pool, char* dir) {
  auto* config = static_cast<TDirConfig*>(apr_pcalloc(pool, sizeof(TDirConfig)));
  config->FLocation = dir ? apr_pstrdup(pool, dir) : nullptr;
  return config;
}

const char* SetConfigFile(cmd_parms* cmd, void*, const char* file) {
  auto* config = static_cast<TServerConfig*>(ap_get_module_config(cmd->server->module_config, &kelvoserver_module));
  config->FConfigFile = ap_server_root_relative(cmd->pool, file);
  return config->FConfigFile ? nullptr : "Invalid KelvoServerConfig path";
}

const command_rec KelvoCommands[] = {
    AP_INIT_TAKE1("KelvoServerConfig", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(SetConfigFile)), nullptr, RSRC_CONF,
                  "Path of kelvoserver.ini (default: beside the module, then /etc/kelvoserver/kelvoserver.ini)"),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr}};

const std::string& HandlerName() {
  static const std::string name = HandlerNameOfModuleFile(TKelvoConfiguration::ModuleFileName());
  return name;
}

apr_status_t ShutdownCleanup(void*) {
  KelvoServerShutdown();
  KelvoMetrics::DetachProcess();
  return APR_SUCCESS;
}

apr_status_t UnmapMetrics(void*) {
  KelvoMetrics::UnmapShared();
  return APR_SUCCESS;
}

const char* ConfigFileOf(server_rec* server) {
  auto* config = static_cast<TServerConfig*>(ap_get_module_config(server->module_config, &kelvoserver_module));
  return config && config->FConfigFile ? config->FConfigFile : "";
}

// Memory a burst of requests took goes back to the system once the child has been idle for a
// moment: the server detaches the database connections the burst added, and the C library,
// which keeps freed memory in per-thread arenas otherwise, trims them; an Apache child with
// dozens of threads would hold the peak of its busiest second for good.
class TIdleTrim {
 public:
  static TIdleTrim& Instance() {
    static TIdleTrim* trim = new TIdleTrim();  // never destroyed: its thread runs to the end
    return *trim;
  }
  void Start() {
    // Fewer arenas than threads: freed memory is shared instead of kept per thread.
    ::mallopt(M_ARENA_MAX, 4);
    std::thread([this] { Loop(); }).detach();
  }
  void RequestStarted() { FInFlight.fetch_add(1, std::memory_order_relaxed); }
  void RequestEnded() {
    FInFlight.fetch_sub(1, std::memory_order_relaxed);
    FActivity.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  void Loop() {
    uint64_t trimmed_at = 0;
    uint64_t seen = FActivity.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const uint64_t now = FActivity.load();
      // Idle for a whole second after activity since the last trim.
      if (now == seen && now != trimmed_at && FInFlight.load() == 0) {
        KelvoServerIdle();
        ::malloc_trim(0);
        trimmed_at = now;
      }
      seen = now;
    }
  }
  std::atomic<int> FInFlight{0};
  std::atomic<uint64_t> FActivity{0};
};

void ChildInit(apr_pool_t* pool, server_rec* server) {
  KelvoMetrics::AttachProcess();
  TIdleTrim::Instance().Start();
  const std::string failure = KelvoServerStartup(ConfigFileOf(server));
  if (!failure.empty())
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, server, "kelvoserver: start-up failed, no resource is served: %s",
                 failure.c_str());
  apr_pool_cleanup_register(pool, nullptr, ShutdownCleanup, apr_pool_cleanup_null);
}

// Whether the worker processes can read `file`. The parent runs as root while the workers run
// as the configured User, so the parent asks as the workers would: a short-lived process takes
// on their identity and opens the file (directories, groups and ACLs all count).
bool ReadableByWorkers(const std::string& file) {
  if (::geteuid() != 0 || ap_unixd_config.user_id == 0) return ::access(file.c_str(), R_OK) == 0;
  const pid_t pid = ::fork();
  if (pid < 0) return true;  // cannot ask: the workers' own start-up will tell
  if (pid == 0) {
    const bool identity = ::initgroups(ap_unixd_config.user_name, ap_unixd_config.group_id) == 0 &&
                          ::setgid(ap_unixd_config.group_id) == 0 && ::setuid(ap_unixd_config.user_id) == 0;
    ::_exit(identity && ::open(file.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The most child processes the MPM may run at once, as it was configured (0 when it does not say).
int MostChildProcesses() {
  int daemons = 0;
  if (ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &daemons) == APR_SUCCESS && daemons > 0) return daemons;
  if (ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &daemons) == APR_SUCCESS && daemons > 0) return daemons;
  return 0;
}

// The embedded engine gives a database file to one process at a time. With several children,
// the first to open it serves while every request that lands in another fails with 500, and
// /version still answers: a server that half works. It does not start instead.
std::string ChildProcessProblem(const std::string& config_file) {
  const int children = MostChildProcesses();
  if (children <= 1) return {};
  const std::string database = KelvoEmbeddedDatabaseFile(config_file);
  if (database.empty()) return {};
  return "the database " + database +
         " is opened by the embedded engine, which gives it to one process, but Apache may run up to " +
         std::to_string(children) +
         " child processes. Run one child with a thread for every request at once (ServerLimit 1, StartServers 1, "
         "ThreadsPerChild and MaxRequestWorkers at least [Server.Limits] MaxConnections), or use a Firebird "
         "server ([Data] Database=host:/path/kelvoserver.tvl)";
}

// The children count in memory the parent maps before it forks them, so that a scrape, which
// any child may answer, reads the sum of all (KelvoServer.Metrics.h). Room for twice the children
// the MPM may run: children that finish their last requests after a restart of theirs still
// count while their successors start. A new generation (a restart) starts from zero.
void MapSharedMetrics(apr_pool_t* pconf) {
  KelvoMetrics::MapShared(std::max(MostChildProcesses(), 1) * 2 + 2);
  apr_pool_cleanup_register(pconf, nullptr, UnmapMetrics, apr_pool_cleanup_null);
}

// A configured key or certificate that does not exist or that the workers cannot read stops
// Apache before it serves, with a line per file in its error log; so does an embedded database
// under an Apache that may run several children.
int PostConfig(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* server) {
  MapSharedMetrics(pconf);
  std::vector<std::string> problems;
  try {
    problems = KelvoConfiguredFileProblems(ConfigFileOf(server), ReadableByWorkers);
    const std::string children = ChildProcessProblem(ConfigFileOf(server));
    if (!children.empty()) problems.push_back(children);
  } catch (const std::exception&) {
    return OK;  // a configuration that cannot be read is the workers' start-up's to report
  }
  for (const auto& problem : problems)
    ap_log_error(APLOG_MARK, APLOG_EMERG, 0, server, "kelvoserver: %s; the server does not start", problem.c_str());
  return problems.empty() ? OK : HTTP_INTERNAL_SERVER_ERROR;
}

int CollectHeader(void* target, const char* name, const char* value) {
  static_cast<THeaderList*>(target)->emplace_back(name ? name : "", value ? value : "");
  return 1;
}

std::string PathBelowLocation(request_rec* r) {
  std::string uri = r->uri ? r->uri : "";
  // Apache makes this module's section configuration only for sections that hold one of its
  // directives, and <Location> holds none (SetHandler is the core's): the core's configuration
  // names the innermost section that applies.
  auto* dir = static_cast<TDirConfig*>(ap_get_module_config(r->per_dir_config, &kelvoserver_module));
  auto* core = static_cast<core_dir_config*>(ap_get_core_module_config(r->per_dir_config));
  std::string location = dir && dir->FLocation ? dir->FLocation : core && core->d ? core->d : "";
  while (!location.empty() && location.back() == '/') location.pop_back();
  if (!location.empty() && uri.compare(0, location.size(), location) == 0) uri.erase(0, location.size());
  return uri;
}

// Reads the whole body, dechunked, up to `limit` bytes. A declared length over the limit is
// refused without reading; so is a chunked body as soon as it passes the limit.
// Returns false when the client's body could not be read (broken chunking, lost connection).
bool ReadBody(request_rec* r, long long limit, TWebvaneRequest& request) {
  if (ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK) != OK) return false;
  if (!ap_should_client_block(r)) return true;
  if (r->remaining > limit) {
    request.FContentTooLarge = true;
    r->connection->keepalive = AP_CONN_CLOSE;  // do not read the rest just to discard it
    return true;
  }
  char buffer[16384];
  while (true) {
    const long n = ap_get_client_block(r, buffer, sizeof(buffer));
    if (n < 0) return false;
    if (n == 0) break;
    if (static_cast<long long>(request.FContent.size()) + n > limit) {
      request.FContent.clear();
      request.FContent.shrink_to_fit();
      request.FContentTooLarge = true;
      r->connection->keepalive = AP_CONN_CLOSE;
      return true;
    }
    request.FContent.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void FillRequest(request_rec* r, TWebvaneRequest& request) {
  request.FMethod = r->method ? r->method : "";
  const char* scheme = ap_run_http_scheme(r);
  request.FScheme = scheme ? scheme : "http";
  request.FPathInfo = PathBelowLocation(r);
  request.FQueryString = r->args ? r->args : "";
  request.FUnparsedURI = r->unparsed_uri ? r->unparsed_uri : "";
  request.FHost = r->hostname ? r->hostname : "";
  request.FClientAddress = r->useragent_ip ? r->useragent_ip : "";
  request.FServerPort = static_cast<int>(ap_get_server_port(r));
  apr_table_do(CollectHeader, &request.FHeaders, r->headers_in, nullptr);
  request.FContentType = request.GetHeader("Content-Type");
}

// The status line of a status that Apache has no text of its own for (which it would answer as
// 500): the response's reason phrase, when it is plain printable text, else the status's class.
const char* StatusLineFor(request_rec* r, int status, const std::string& reason) {
  const char* known = ap_get_status_line(status);
  if (known && std::strtol(known, nullptr, 10) == status) return nullptr;
  std::string text;
  for (const unsigned char c : reason.substr(0, 80))
    if (c < 0x20 || c > 0x7E) {
      text.clear();
      break;
    } else {
      text += static_cast<char>(c);
    }
  if (text.find_first_not_of(' ') == std::string::npos) {
    static const char* const kClassTexts[] = {"Informational", "Success", "Redirection", "Client Error", "Server Error"};
    text = kClassTexts[status / 100 - 1];
  }
  return apr_psprintf(r->pool, "%d %s", status, text.c_str());
}

void SendResponse(request_rec* r, const TWebvaneResponse& response) {
  const int status = response.FStatusCode >= 100 && response.FStatusCode <= 599 ? response.FStatusCode : 500;
  r->status = status;
  r->status_line = StatusLineFor(r, status, response.FReasonPhrase);
  if (!response.FContentType.empty()) ap_set_content_type(r, apr_pstrdup(r->pool, response.FContentType.c_str()));
  for (const auto& [name, value] : response.FCustomHeaders)
    apr_table_set(r->headers_out, name.c_str(), value.c_str());
  if (!response.FLocation.empty()) apr_table_set(r->headers_out, "Location", response.FLocation.c_str());
  // The body goes out from its stream in pieces: a large one (an edge module's answer) is never
  // copied whole once more.
  std::istream* body = response.FContentStream.get();
  apr_off_t length = 0;
  if (body) {
    body->clear();
    body->seekg(0, std::ios::end);
    const auto end = body->tellg();
    body->seekg(0);
    length = end > 0 ? static_cast<apr_off_t>(end) : 0;
  }
  ap_set_content_length(r, length);
  if (!body || length == 0 || r->header_only) return;
  char buffer[65536];
  for (apr_off_t left = length; left > 0;) {
    body->read(buffer, static_cast<std::streamsize>(std::min<apr_off_t>(left, sizeof(buffer))));
    const std::streamsize n = body->gcount();
    if (n <= 0 || ap_rwrite(buffer, static_cast<int>(n), r) < 0) break;
    left -= n;
  }
}

// Hands a file that a dispatcher checked to Apache's own default handler, which streams it
// (sendfile or mmap, never a copy in memory) and answers HEAD, ranges, ETag and
// If-Modified-Since / If-None-Match with 304. Declining is what gives the request to it.
int HandOverFile(request_rec* r, const TWebvaneResponse& response) {
  apr_finfo_t finfo;
  const char* file = apr_pstrdup(r->pool, response.FFileName.c_str());
  if (apr_stat(&finfo, file, APR_FINFO_MIN, r->pool) != APR_SUCCESS || finfo.filetype != APR_REG)
    return HTTP_NOT_FOUND;  // gone since the dispatcher looked
  r->filename = const_cast<char*>(file);
  r->canonical_filename = r->filename;
  r->finfo = finfo;
  r->path_info = nullptr;
  ap_set_content_type(r, apr_pstrdup(r->pool, response.FContentType.c_str()));
  for (const auto& [name, value] : response.FCustomHeaders)
    apr_table_set(r->headers_out, name.c_str(), value.c_str());
  return DECLINED;
}

// Whether the connection of `c` is really closed: a write to it failed, or the peer reset it.
// The end of the peer's stream alone is no sign: a client that has sent its whole request may
// shut its side for writing (as `nc -N` and some proxies do) and still wait for the reply, and
// nothing tells it apart from a client that closed the socket until a write fails.
// Streams of a multiplexed connection have no socket of their own and are never judged gone.
bool ClientGone(conn_rec* c) {
  if (c->aborted) return true;
  if (c->master) return false;
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd = -1;
  if (!socket || apr_os_sock_get(&fd, socket) != APR_SUCCESS || fd < 0) return false;
  pollfd p{fd, 0, 0};  // POLLERR and POLLHUP are always reported
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR)) != 0;
}

int Handler(request_rec* r) {
  if (!r->handler || strcasecmp(r->handler, HandlerName().c_str()) != 0) return DECLINED;
  try {
    TWebvaneRequest request;
    FillRequest(r, request);
    if (!ReadBody(r, KelvoConfig().FServerLimits.FMaxContentLength, request)) return HTTP_BAD_REQUEST;
    request.FContentLength = static_cast<long long>(request.FContent.size());
    TWebvaneResponse response;
    {
      conn_rec* connection = r->connection;
      TClientWatch::TRequestScope watched([connection] { return ClientGone(connection); });
      struct TCounted {
        TCounted() { TIdleTrim::Instance().RequestStarted(); }
        ~TCounted() { TIdleTrim::Instance().RequestEnded(); }
      } counted;
      KelvoHandleWebRequest(request, response);
    }
    if (!response.FFileName.empty()) return HandOverFile(r, response);
    SendResponse(r, response);
    return OK;
  } catch (const std::exception& e) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kelvoserver: %s", e.what());
  } catch (...) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "kelvoserver: unknown exception");
  }
  return HTTP_INTERNAL_SERVER_ERROR;
}

// The note that marks a request as the module's from URL translation on.
const char* const kModuleRequestNote = "kelvoserver-request";

// Whether the module's handler is the one set for the request's URL (SetHandler in the
// <Location> that holds it).
bool HandlerIsOurs(request_rec* r) {
  auto* core = static_cast<core_dir_config*>(ap_get_core_module_config(r->per_dir_config));
  if (!core || !core->expr_handler) return false;
  const char* error = nullptr;
  const char* handler = ap_expr_str_exec(r, core->expr_handler, &error);
  return !error && handler && strcasecmp(handler, HandlerName().c_str()) == 0;
}

// URL translation sees the <Location> configuration; the module's requests are marked here,
// and the translation itself is left to the others.
int TranslateName(request_rec* r) {
  if (HandlerIsOurs(r)) apr_table_setn(r->notes, kModuleRequestNote, "1");
  return DECLINED;
}

// The module's requests name no file under the document root: Apache's walk of the directories
// on the way to one (a stat and an .htaccess lookup per level) is skipped, as for proxied
// requests. <Location> sections still apply; <Directory> sections and .htaccess files do not.
int MapToStorage(request_rec* r) { return apr_table_get(r->notes, kModuleRequestNote) ? OK : DECLINED; }

void RegisterHooks(apr_pool_t*) {
  ap_hook_translate_name(TranslateName, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_map_to_storage(MapToStorage, nullptr, nullptr, APR_HOOK_FIRST);
  ap_hook_handler(Handler, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(ChildInit, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_post_config(PostConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
module AP_MODULE_DECLARE_DATA kelvoserver_module = {
    STANDARD20_MODULE_STUFF,
    CreateDirConfig,
    nullptr,
    CreateServerConfig,
    MergeServerConfig,
    KelvoCommands,
    RegisterHooks,
    AP_MODULE_FLAG_NONE,
};
}
