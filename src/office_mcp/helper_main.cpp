// office-mcp: the Office MCP server as a program of its own, the helper the
// desktop program installs on SSH hosts. All of it is the office-mcp mode.
#include "lib/entry.h"

int main() { kd::office_mcp_main(); }
