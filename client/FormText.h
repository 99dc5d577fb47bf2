// The textual form of a component stream: "object Name: TClass", "Prop = value" lines, nested
// objects, "end". The converter tool, the IDE stand-in and `formcast --preview` read it; tests
// and the converter write it back.
//
// Values: integers (123, -5, $FF), floats (1.5, 2e3; suffix s single, c currency, d date),
// strings ('it''s' #13 #10 'joined' + 'across lines'), identifiers (alClient,
// TAlignLayout.Client, True, False, nil), sets ([fsBold, fsItalic]), lists (( 'a' 'b' )),
// binary data ({ 0A1B... }) and collections (< item Prop = 1 end >).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "FormStream.h"

class EFormTextError : public std::runtime_error {
 public:
  EFormTextError(const std::string& message, size_t line);
  size_t Line() const { return FLine; }

 private:
  size_t FLine;
};

// Throws EFormTextError (with the line number) on anything it cannot read; the same limits as the
// binary reader apply.
TStreamedComponent ParseFormText(std::string_view text, const TFormStreamLimits& limits = {});
std::string WriteFormText(const TStreamedComponent& root);

// A form file in either form: binary when it starts with the signature, text otherwise.
TStreamedComponent ParseFormFile(std::string_view contents, const TFormStreamLimits& limits = {});
// The binary stream of a form file in either form.
std::string FormFileToStream(std::string_view contents, const TFormStreamLimits& limits = {});
