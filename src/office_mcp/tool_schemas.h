// The Office tool catalogues: one data table per surface, turned into the
// tools/list entries ({"name","description","inputSchema"}, keys in that order).
// Each call builds a fresh value; callable from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

#include "office_mcp/office_mcp.h"

namespace kd::office_mcp {

json tools_for_surface(OfficeSurface surface);
json excel_tools();
json word_tools();
json powerpoint_tools();

json tool_entry(std::string name, std::string description, json input_schema);
json empty_object_schema();
json grid_schema();
json batch_tool_schema();

}  // namespace kd::office_mcp
