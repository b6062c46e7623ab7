// Which entry of a list of nodes (the merged node files, the hub's node list) stands for the
// requested node.
#pragma once

#include <string_view>

#include "json_reader.h"

// The first element of `array` whose string "id" is `node`, else the first whose string
// "name" is; elements that are not objects never match. Null when none does.
yyjson_val* find_node_entry(yyjson_val* array, std::string_view node);
