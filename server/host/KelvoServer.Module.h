// The module's start-up and shut-down, independent of how Apache calls them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "data/access/KelvoData.FBConnection.h"
#include "foundation/KelvoServer.Config.h"
#include "foundation/KelvoServer.IniFile.h"

/// Start-up, once per process: configuration (`config_file` overrides the lookup when not
/// empty), log set-up, limits, database, analytics, and the application's start-up
/// notifications, which register the built-in resources. A failure does not stop the process;
/// when a registration step fails, what the steps before it registered is taken back, so that
/// the server never answers for only part of its resources.
/// @return what made start-up fail (naming the file when a file was the cause), or "".
std::string KelvoServerStartup(const std::string& config_file);

/// The files the configuration names for push delivery (keys, certificates, trusted CAs) that
/// do not exist or that `readable` says the worker processes cannot read, one text per file
/// naming the setting and the file. A host checks these before it starts serving: a server whose
/// configured key cannot be used must not start.
std::vector<std::string> KelvoConfiguredFileProblems(const std::string& config_file,
                                                     const std::function<bool(const std::string&)>& readable);

/// How the server connects to the database the configuration names.
TFBConnectParams KelvoDatabaseParams(const TKelvoConfiguration& config);

/// The database file that the configuration has the embedded engine open in the server's own
/// process, or "" when a database server opens it. The embedded engine gives a file to one process
/// at a time, so such a server must run in one process.
std::string KelvoEmbeddedDatabaseFile(const std::string& config_file);

/// One text for each line of `ini` that the server ignores: a key that no section taking fixed
/// keys knows, a line below a repeated section header, a line of a section the server does not
/// read. Sections whose keys are free names (access rules, redirects, public paths, packages)
/// are not checked. Start-up logs each as a warning.
std::vector<std::string> KelvoUnknownSettings(const TIniFile& ini);

/// What keeps the server from serving its resources: "" once start-up went through, else why
/// (start-up has not run, or what made it fail).
std::string KelvoStartupProblem();

/// Shut-down; safe to call twice (the second call finds everything released).
void KelvoServerShutdown();

/// The process has had no request for a while: it gives back what the last burst of requests
/// took and a single request does not need (idle database connections beyond two).
void KelvoServerIdle();

/// The Apache handler name of a module file: lower-cased, extension replaced by "-handler"
/// ("mod_kelvoserver.so" -> "mod_kelvoserver-handler").
std::string HandlerNameOfModuleFile(const std::string& file_name);
