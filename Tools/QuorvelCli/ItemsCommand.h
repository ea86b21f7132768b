// quorvel items: lists and edits an item map file ("ServerItems.dat").
#pragma once

#include "CliArguments.h"
#include "Common/ItemMap.h"

#include <string>
#include <vector>

namespace QuorvelCli {

// Runs "items FILE [list|add|remove|sample ...]"; returns the exit status.
int RunItemsCommand(const TCommandLine& Line);

// One line per item, in the demo's columns: address, kind, value, min, max, status.
std::vector<std::string> ItemTable(const QuorvelCommon::TItemMap& Map);

// The items of the map file Path for the tool: raises EOpenError (exit status
// 2) when it cannot be read, or when it is no item map at all (one line, none
// of the damage it found), else prints what the load skipped and returns the
// file. A missing file is an empty map with mmEmpty.
QuorvelCommon::TItemMapFile LoadItemMapFile(const std::string& Path, QuorvelCommon::TMissingItemMap Missing);

} // namespace QuorvelCli
