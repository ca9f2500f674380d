// The one list of files that hold credentials, known by their names or by what their first bytes
// show. Every reader of the work folder for a model, every checkpoint and the coding agent's shell
// rules take it from here, so a file kept from one is kept from all. The agent's command shell, a
// small static program, is built with this file too: it needs nothing of base but base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::credentials {

// How much of a file is read to judge it by content: all of it up to the size past which a
// checkpoint leaves a file out anyway, since a key may follow any amount of ordinary text.
inline constexpr std::size_t kCredentialScanMax = std::size_t{5} << 20;

// The names of rel, lower-cased, with "." and empty names dropped and ".." taking the name before
// it away; "\" separates like "/": "./A\\b/../C" gives {"a", "c"}.
std::vector<std::string> PathNames(std::string_view rel);

// Whether rel names a credential file: environment files (.env*, *.env, secret*.env.*), key files
// (id_rsa and its kin with any suffix but a public one, *_key without an extension, *.pem, *.key,
// *.p12, *.pfx, PuTTY's *.ppk), the usual
// credential files of shells, package managers, clouds, containers, Terraform and Vault, and the
// coding agent's configuration at any depth. Compared without regard to case.
bool CredentialName(std::string_view rel);

// Whether text holds a private key: a PEM private-key block ("-----BEGIN … PRIVATE KEY-----"),
// also as base64 of one; a JSON "private_key" member or a YAML "private_key:" block; a PuTTY key
// file; a JSON Web Key with its private part ("kty" and "d").
bool CredentialContent(std::string_view text);

// Whether the regular file at path holds credentials by its first kCredentialScanMax bytes. A
// link is not followed and a FIFO is not waited on; what cannot be opened as a regular file is not
// judged here (false).
bool CredentialFileContent(const std::string& path);
// The same for the entry name of the folder open at dir_fd.
bool CredentialFileContentAt(int dir_fd, const char* name);

// Whether the work folder's entry rel, standing at abs, is kept from models and the coding agent:
// by its name (a folder such as .ssh or .aws included), or, for a regular file, by its content.
bool CredentialFile(std::string_view rel, const std::string& abs);

// Shell-command patterns ("*" for any text) that name a credential file, for the coding agent's
// permission rules: a command matching one is asked of the user.
std::vector<std::string> CredentialCommandPatterns();

// Whether a shell command (or a path a permission names) names a credential file in one of its
// words.
bool CommandNamesCredential(std::string_view command);

}  // namespace dovrik::credentials
