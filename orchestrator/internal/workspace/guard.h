// What a model may not touch in the work folder, whichever tool it uses: the places the coding
// agent loads code and configuration from may not be written, and files that hold credentials may
// not be read. Every model-driven writer and reader asks here, so there is one list.
#pragma once

#include <string>
#include <string_view>

#include "workspace/confine.h"

namespace dovrik::workspace {

// Why a model may not write rel, a path relative to the work folder; empty when it may. Refused:
// anything inside a .git folder, the app's control files, and every place the coding agent loads
// configuration, plugins, commands, agents, tools or skills from (its project configuration files
// at any depth, any .opencode folder, the skill folders it scans). Names compare without regard to
// case and "\" separates like "/": a case-insensitive disk or another system's path reaches the
// same file.
std::string WriteRefusal(std::string_view rel);
// The same for a confined path, judged both where its links lead and as it was asked: a link may
// lead into a refused place, and a refused place may itself be a link to an ordinary one.
std::string WriteRefusal(const Confined& c);

// Why a model may not read rel (read, search, list or embed it); empty when it may: git's folder,
// the app's control files, environment files and the usual credential files of shells, package
// managers, clouds and containers.
std::string ReadRefusal(std::string_view rel);

}  // namespace dovrik::workspace
