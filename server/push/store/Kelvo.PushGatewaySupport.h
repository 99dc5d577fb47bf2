// Small pieces the FCM and APNs transports share: reading their key files and settings, and
// the JSON they read and write.
#pragma once

#include <string>

#include <rapidjson/document.h>

#include "push/store/Kelvo.PushGatewayHttp.h"


/// The whole of a key or account file; raises EPushKeyError naming `AWhat` when it is missing,
/// unreadable or larger than a key file can be.
std::string ReadKeyFile(const std::string& AFileName, const std::string& AWhat);

/// The setting without surrounding blanks.
std::string TrimmedSetting(const std::string& AValue);
/// A relative file name is taken relative to the module's directory, as the certificate file
/// of the binary gateway is.
std::string ResolveBesideModule(const std::string& AFileName);
/// The connection options of a transport whose section names `ACAFile`.
TGatewayOptions GatewayOptionsFrom(const std::string& ACAFile);

/// Parses `AText` (iteratively, so deep nesting cannot exhaust the stack) into `ADocument`;
/// false when it is not a JSON object. Raises std::invalid_argument for nesting deeper than 64.
bool ParseJsonObject(const std::string& AText, rapidjson::Document& ADocument);
/// The compact JSON text of a value.
std::string JsonText(const rapidjson::Value& AValue);
/// A JSON string literal of `AText`.
std::string JsonString(const std::string& AText);
/// The member's text when it is a string; empty otherwise.
std::string StringMember(const rapidjson::Value& AObject, const char* AName);
