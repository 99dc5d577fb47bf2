// kelvo-setup: creates the server's database (a file for the embedded engine, or a database on
// a Firebird server), applies the schema, writes the version row and creates the first tenant.
//
// Settings come from a kelvoserver.ini (section Data) and/or options; options win. An existing
// database is left alone unless --force is given.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "data/access/KelvoData.FBServices.h"
#include "data/access/KelvoData.Firebird.h"
#include "data/access/KelvoData.Schema.h"
#include "data/access/KelvoServer.BaseDAO.h"
#include "data/access/KelvoServer.Utility.h"
#include "data/entity/KelvoServer.BaseAPI.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.IniFile.h"

namespace {

// The built-in schema text, compiled in from an include file; Run applies it unless --schema names
// a file to read instead, and Upgrade receives the same text.
const char* const kEmbeddedSchema =
#include "KelvoSchema.inc"
    ;

// Printed by --help to stdout and, after a parse error, to stderr below the error line;
// ParseOptions recognises exactly the options listed here plus -h.
const char* const kUsage =
    "Usage: kelvo-setup [options]\n"
    "Creates the server database, applies the schema and creates the initial tenant.\n"
    "\n"
    "  --config FILE         read section [Data] of this kelvoserver.ini; a relative database\n"
    "                        file name is relative to the file's directory\n"
    "  --database PATH       database file, or host:path on a Firebird server\n"
    "  --instance NAME       server instance (host/port or port); empty: this machine\n"
    "  --user NAME           database user (default from the configuration, else sysdba)\n"
    "  --password TEXT       database password\n"
    "  --tenant-id ID        id of the initial tenant (default: a new GUID)\n"
    "  --tenant-name NAME    name of the initial tenant (default: \"Default Tenant\")\n"
    "  --tenant-secret TEXT  secret of the initial tenant (default: generated)\n"
    "  --schema FILE         apply this schema instead of the built-in one\n"
    "  --force               replace an existing database (all its data is lost)\n"
    "  --if-missing          do nothing (and succeed) when the database exists\n"
    "  --upgrade             bring an existing database to this server's schema version,\n"
    "                        keeping every row (with --if-missing: create it when missing)\n"
    "  --no-next-steps       leave out the advice on serving the database with Apache\n"
    "                        (for scripts that serve it themselves, such as `make run`)\n"
    "  --backup FILE         write a backup of the database to FILE (Firebird's backup\n"
    "                        service; writers go on meanwhile). A database on a Firebird\n"
    "                        server is backed up by that server, into FILE on its machine\n"
    "  --server URL          with --backup: have the server at URL (its module's address,\n"
    "                        e.g. http://127.0.0.1:8080/) make the backup and send it; how an\n"
    "                        embedded database is backed up while Apache serves it\n"
    "  --master-secret TEXT  with --server: the master secret (default: [Server.Keys]\n"
    "                        MasterSecret of --config)\n"
    "  --restore FILE        make the database (--database, or --config's) from a backup\n"
    "                        (with --force: replace an existing one)\n"
    "  --help                show this text\n";

// The parsed command line. The FHave flags record that an option was given at all, so an
// explicitly empty value such as --password "" still overrides the configuration file in Run; the
// other texts count as unset when empty.
struct TOptions {
  std::string FConfig, FDatabase, FInstance, FUser, FPassword, FTenantId, FTenantName = "Default Tenant",
      FTenantSecret, FSchema, FBackup, FRestore, FServer, FMasterSecret;
  bool FHaveDatabase = false, FHaveInstance = false, FHaveUser = false, FHavePassword = false, FForce = false,
       FIfMissing = false, FUpgrade = false, FNextSteps = true;
};

// Walks argv once, left to right, and a repeated option keeps its last value. Returns false with a
// message in `error` for an unknown option, a value option at the end of the line, or a forbidden
// combination. --help prints the usage and ends the process with 0 before the checks below run,
// whatever else is on the line.
bool ParseOptions(int argc, char** argv, TOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and steps past it, so a value that looks like
    // an option (e.g. --password --force) is still taken as the value.
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) {
        error = "Option " + a + " needs a value";
        return false;
      }
      target = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--force") {
      o.FForce = true;
    } else if (a == "--if-missing") {
      o.FIfMissing = true;
    } else if (a == "--upgrade") {
      o.FUpgrade = true;
    } else if (a == "--no-next-steps") {
      o.FNextSteps = false;
    } else if (a == "--config") {
      if (!value(o.FConfig)) return false;
    } else if (a == "--database") {
      if (!value(o.FDatabase)) return false;
      o.FHaveDatabase = true;
    } else if (a == "--instance") {
      if (!value(o.FInstance)) return false;
      o.FHaveInstance = true;
    } else if (a == "--user") {
      if (!value(o.FUser)) return false;
      o.FHaveUser = true;
    } else if (a == "--password") {
      if (!value(o.FPassword)) return false;
      o.FHavePassword = true;
    } else if (a == "--tenant-id") {
      if (!value(o.FTenantId)) return false;
    } else if (a == "--tenant-name") {
      if (!value(o.FTenantName)) return false;
    } else if (a == "--tenant-secret") {
      if (!value(o.FTenantSecret)) return false;
    } else if (a == "--schema") {
      if (!value(o.FSchema)) return false;
    } else if (a == "--backup") {
      if (!value(o.FBackup)) return false;
    } else if (a == "--restore") {
      if (!value(o.FRestore)) return false;
    } else if (a == "--server") {
      if (!value(o.FServer)) return false;
    } else if (a == "--master-secret") {
      if (!value(o.FMasterSecret)) return false;
    } else {
      error = "Unknown option " + a;
      return false;
    }
  }
  // The combination checks run after the whole line is read, so the order of the options on the
  // line does not matter.
  if (!o.FBackup.empty() && !o.FRestore.empty()) {
    error = "--backup and --restore are separate runs";
    return false;
  }
  if (!o.FServer.empty() && o.FBackup.empty()) {
    error = "--server goes with --backup";
    return false;
  }
  return true;
}

// Reads the whole file as bytes in 64 KiB chunks; only a file that cannot be opened throws, and an
// empty file gives an empty text.
std::string ReadFile(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) throw EKelvoException("Cannot read " + name);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Takes 16 random bytes from CryptoRandomBytes and writes them as 32 lowercase hex digits, high
// nibble first: a byte 0xA7 becomes "a7".
std::string RandomSecret() {
  unsigned char b[16];
  CryptoRandomBytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// What someone who just made a database does next to serve it with Apache.
void PrintNextSteps(const TFBConnectParams& params) {
  std::cout << "Next:\n";
  // The embedded engine opens the file in Apache's child process, which runs as www-data on Debian.
  if (params.FEmbedded && ::geteuid() == 0)
    std::cout << "  chown www-data:www-data " << params.FConnectString
              << "   (Apache's children open the database file themselves)\n";
  std::cout << "  a2enmod kelvoserver && systemctl restart apache2   (or reload your own Apache configuration)\n";
}

// Hands the schema to UpgradeKelvoDatabase and reports what it did; it returns 0 in every case
// that does not throw, so a database that is already current is a success.
int Upgrade(const TFBConnectParams& params, const std::string& schema) {
  const TKelvoUpgradeReport report = UpgradeKelvoDatabase(params, schema);
  // Only a report with no statements and a starting version equal to this server's counts as
  // untouched; any statement is listed, even at the same version.
  if (report.FSteps.empty() && report.FFromVersion == kKelvoDBVersion) {
    std::cout << "kelvo-setup: the database " << params.FConnectString << " is of version " << kKelvoDBVersion
              << " already; schema left as it is\n";
  } else {
    std::cout << "kelvo-setup: upgraded " << params.FConnectString << " from version " << report.FFromVersion << " to "
              << kKelvoDBVersion << " (" << report.FSteps.size() << " statements)\n";
    for (const auto& step : report.FSteps) std::cout << "  " << step << "\n";
  }
  // Run on every start of `make run`: a line for what changed, none for what did not.
  if (report.FRemovedMemberships > 0)
    std::cout << "kelvo-setup: removed " << report.FRemovedMemberships
              << " group memberships whose user belongs to another tenant than the group\n";
  return 0;
}

// The embedded engine's database is its file, so a file check suffices. For a server database the
// only test is whether a connection without the create flag opens, and any Firebird error counts
// as missing, whatever its cause.
bool DatabaseExists(const TFBConnectParams& params) {
  if (params.FEmbedded) return std::filesystem::exists(params.FConnectString);
  TFBConnectParams probe = params;
  probe.FCreate = false;
  try {
    TFBConnection c(probe);
    c.Open();
    return true;
  } catch (const EFBError&) {
    return false;
  }
}

// libcurl write callback: returns the bytes written (items times item size); any shortfall makes
// libcurl abort the transfer with an error.
size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// Asks the server at `url` for a backup of its database (GET /backup with the master secret) and
// writes it to `file`. The server makes it: an embedded database is open in the server's process
// alone.
void DownloadBackup(std::string url, const std::string& secret, const std::string& file) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/backup";
  // Opened before the request, so an unwritable target fails before anything is fetched; the body
  // goes straight into the file, error replies included.
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) throw EKelvoException("Cannot write " + file);
  CURL* curl = curl_easy_init();
  // The master secret travels as a request header; the list is freed below, after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, ("X-Vantrel-Master-Secret: " + secret).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handles are released and the file closed before any result is checked, so every exit below
  // leaves nothing open and the file complete on disk.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  const bool written = std::fclose(out) == 0;
  // Checked in this order: transport failure, then HTTP status, then a failed close; Backup
  // removes the file when any of these throws.
  if (result != CURLE_OK) throw EKelvoException(url + ": " + curl_easy_strerror(result));
  if (status != 200) {
    // The body is the server's JSON error reply.
    std::string reply = ReadFile(file);
    // Only the first 1000 characters of the reply go into the message.
    throw EKelvoException(url + " answered " + std::to_string(status) + ": " + reply.substr(0, 1000));
  }
  if (!written) throw EKelvoException("Cannot write " + file);
}

// A file the engine of this process reads or writes is named as an absolute path; a database
// server reads and writes its own machine's files, named as given.
std::string EngineFileName(const TFBConnectParams& params, const std::string& file) {
  // std::filesystem::absolute resolves a relative name against this process's current directory.
  return params.FEmbedded ? std::filesystem::absolute(file).string() : file;
}

// Writes a backup of the database named by `params` to the --backup file, and returns 2 without
// writing when a local target exists and --force is absent. `local` means the file lands on this
// machine: an embedded database, or any database backed up through --server. Otherwise a database
// server writes the file on its own machine, and the name is passed as given.
int Backup(const TOptions& o, const TKelvoConfiguration& config, const TFBConnectParams& params) {
  const bool local = params.FEmbedded || !o.FServer.empty();
  const std::string file = local ? std::filesystem::absolute(o.FBackup).string() : o.FBackup;
  // An existing target is checked only for local files; a file name on a database server's machine
  // cannot be checked from here.
  if (local && std::filesystem::exists(file) && !o.FForce) {
    std::cerr << "kelvo-setup: " << file << " exists already; nothing was written (use --force to replace it)\n";
    return 2;
  }
  // Written under another name first: a backup that fails half-way never passes for a whole one.
  const std::string partial = file + ".partial";
  // Through --server, the running server makes the backup and this process only downloads it; the
  // secret comes from the option first, then from the configuration's [Server.Keys].
  if (!o.FServer.empty()) {
    const std::string secret = o.FMasterSecret.empty() ? config.FServerKeys.FMasterSecret : o.FMasterSecret;
    if (secret.empty())
      throw EKelvoException("--server needs the master secret: --master-secret, or --config with [Server.Keys] MasterSecret");
    try {
      DownloadBackup(o.FServer, secret, partial);
    } catch (...) {
      std::filesystem::remove(partial);
      throw;
    }
  } else {
    try {
      // Only a local target gets the .partial name; a backup on a database server is written
      // directly under its final name.
      FBBackupDatabase(params, local ? partial : file);
    } catch (const EFBError& e) {
      if (local) std::filesystem::remove(partial);
      // For a server database the Firebird error passes on unchanged; for the embedded one it is
      // rethrown with advice to use --server.
      if (!params.FEmbedded) throw;
      // The embedded engine gives the file to one process: a serving Apache child holds it.
      throw EKelvoException(std::string(e.what()) +
                            "\n(when a server is serving this database, back it up through that server: add --server "
                            "URL, the address its module answers at)");
    }
  }
  // Renamed only after success; the rename replaces an old file that --force allowed to exist.
  if (local) std::filesystem::rename(partial, file);
  std::cout << "kelvo-setup: backed up " << params.FConnectString << " to " << file;
  // The size is shown only for local files, which this process can read.
  if (local) std::cout << " (" << std::filesystem::file_size(file) << " bytes)";
  std::cout << "\n";
  return 0;
}

// Makes the database from a backup file, then opens it to report the restored schema version;
// returns 2 when the database exists and --force is absent.
int Restore(const TOptions& o, const TFBConnectParams& params) {
  // Only the embedded engine reads the backup from this machine, so only then is the file's
  // existence checked here; a database server looks for the file on its own machine.
  if (params.FEmbedded && !std::filesystem::exists(o.FRestore))
    throw EKelvoException("Backup file not found: " + o.FRestore);
  if (DatabaseExists(params) && !o.FForce) {
    std::cerr << "kelvo-setup: the database " << params.FConnectString
              << " exists already; nothing was changed (use --force to replace it)\n";
    return 2;
  }
  // The backup file name is made absolute for the embedded engine, and --force is passed on so an
  // existing database may be replaced.
  FBRestoreDatabase(EngineFileName(params, o.FRestore), params, o.FForce);
  TFBConnectParams open = params;
  open.FCreate = false;
  TFBConnection c(open);
  // A VERSION table without rows reports "(none)", which also differs from kKelvoDBVersion and so
  // prints the upgrade hint.
  auto version = c.Query("select first 1 VERSION from VERSION");
  const std::string restored = version->IsEmpty() ? std::string("(none)") : version->AsString("VERSION");
  c.Close();
  std::cout << "kelvo-setup: restored " << o.FRestore << " into " << params.FConnectString << " (schema version "
            << restored << ")\n";
  if (restored != kKelvoDBVersion)
    std::cout << "kelvo-setup: this server's schema is " << kKelvoDBVersion << ": run kelvo-setup --upgrade on it\n";
  if (o.FNextSteps) PrintNextSteps(params);
  return 0;
}

// Resolves the connection settings, then dispatches: backup and restore return early; otherwise
// the database is upgraded, left alone, or (re)created with its first tenant. Exit codes: 0 when
// done or nothing to do, 1 when there is nothing to upgrade, 2 when refused because the database
// exists.
int Run(const TOptions& o) {
  // Settings: the configuration file when given, then the options.
  TKelvoConfiguration config(o.FConfig);
  // Relative database names resolve against base_dir: the configuration file's directory when the
  // name came from that file, the current directory otherwise.
  std::string base_dir = std::filesystem::current_path().string();
  if (!o.FConfig.empty()) {
    if (!std::filesystem::exists(o.FConfig)) throw EKelvoException("Configuration file not found: " + o.FConfig);
    config.Load();
    base_dir = std::filesystem::absolute(o.FConfig).parent_path().string();
  } else {
    // Without --config an empty text is loaded, so the settings are whatever
    // TDBConnectionProperties::Read gives for no entries, overridden by the options below.
    config.LoadFromText("");
  }
  TDBConnectionProperties data = TDBConnectionProperties::Read(config.Ini());
  if (o.FHaveDatabase) {
    data.FDatabase = o.FDatabase;
    // A database given on the command line is relative to the current directory even when --config
    // was read; for example, --database data.fdb names data.fdb in the current directory.
    base_dir = std::filesystem::current_path().string();
  }
  if (o.FHaveInstance) data.FInstanceName = o.FInstance;
  if (o.FHaveUser) data.FUserName = o.FUser;
  if (o.FHavePassword) data.FPassword = o.FPassword;
  if (data.FDatabase.empty()) throw EKelvoException("No database given");

  // Builds the connection lines with UTF-8 and the create flag; the copies below that open an
  // existing database clear FCreate again.
  const auto lines = TConnectionObject::BuildConnectionParams(
      data.FInstanceName, data.FDatabase, data.FUserName, data.FPassword, {},
      {TConnectionObject::TConnectionOption::UTF8, TConnectionObject::TConnectionOption::OpenModeCreate}, 0);
  TFBConnectParams params = TFBConnectParams::FromLines(lines, base_dir);

  // Backup and restore ignore --upgrade, --if-missing, --schema and the tenant options.
  if (!o.FBackup.empty()) return Backup(o, config, params);
  if (!o.FRestore.empty()) return Restore(o, params);

  // Refuse to touch what exists unless told to.
  const bool exists = DatabaseExists(params);
  // The schema is read before any decision, so a bad --schema path fails before anything is
  // dropped.
  const std::string schema = o.FSchema.empty() ? std::string(kEmbeddedSchema) : ReadFile(o.FSchema);
  // --upgrade with --force on an existing database skips this branch and falls through to drop and
  // recreate the database.
  if (exists && o.FUpgrade && !o.FForce) return Upgrade(params, schema);
  // With --if-missing, --upgrade on a missing database goes on to create it.
  if (!exists && o.FUpgrade && !o.FIfMissing) {
    std::cerr << "kelvo-setup: the database " << params.FConnectString << " does not exist; nothing to upgrade\n";
    return 1;
  }
  if (exists) {
    // --force outweighs --if-missing: the database is replaced.
    if (o.FIfMissing && !o.FForce) {
      std::cout << "kelvo-setup: the database " << params.FConnectString << " exists; left as it is\n";
      return 0;
    }
    if (!o.FForce) {
      std::cerr << "kelvo-setup: the database " << params.FConnectString
                << " exists already; nothing was changed (use --force to replace it)\n";
      return 2;
    }
    // The drop uses a copy of the settings with the create flag cleared, like every open of an
    // existing database here.
    TFBConnectParams existing = params;
    existing.FCreate = false;
    TFBConnection c(existing);
    try {
      c.DropDatabase();
    } catch (const EFBError& e) {
      // A file that is no database at all (or of another engine) is removed as a file.
      if (!params.FEmbedded) throw;
      std::cerr << "kelvo-setup: could not open the old database (" << e.what() << "); removing the file\n";
      std::filesystem::remove(params.FConnectString);
    }
  }

  // Creates the database and applies the schema; the tenant is then added through the ADDTENANT
  // procedure on a separate connection.
  CreateKelvoDatabase(params, schema);

  const std::string tenant_id = o.FTenantId.empty() ? NewGUIDText() : o.FTenantId;
  // Only the salted MD5 hash of the secret is stored; the plain secret, given or generated,
  // appears only in the output below.
  const std::string secret = o.FTenantSecret.empty() ? RandomSecret() : o.FTenantSecret;
  const std::string salt = TAuthentication::GenerateSalt();
  TFBConnectParams open = params;
  open.FCreate = false;
  TFBConnection c(open);
  // ADDTENANT returns the new tenant's numeric id; zero or less is taken as failure.
  const auto tid = DBScalarToInt64(c.ExecProcFunction(
      "ADDTENANT", {{"ATENANTID", TDBScalar(tenant_id)},
                    {"ATENANTNAME", TDBScalar(o.FTenantName)},
                    {"AHTENANTSECRET", TDBScalar(TAuthentication::HashMd5(secret + salt))},
                    {"ASALT", TDBScalar(salt)},
                    {"AISACTIVE", TDBScalar(true)}}));
  if (tid <= 0) throw EKelvoException("The initial tenant could not be created");
  c.Close();

  // The tenant secret is printed here in plain text, the only place this program shows it.
  std::cout << "Database:      " << params.FConnectString << "\n"
            << "Schema version " << TServerAPIHelpers::kExpectedDBVersion << "\n"
            << "Tenant id:     " << tenant_id << "\n"
            << "Tenant name:   " << o.FTenantName << "\n"
            << "Tenant secret: " << secret << "\n";
  if (o.FNextSteps) PrintNextSteps(params);
  return 0;
}

}  // namespace

// Exits with 1 for a bad command line (printed with the usage) and for any exception from Run;
// otherwise it returns Run's own code.
int main(int argc, char** argv) {
  TOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::cerr << "kelvo-setup: " << error << "\n\n" << kUsage;
    return 1;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "kelvo-setup: " << e.what() << "\n";
    return 1;
  }
}
