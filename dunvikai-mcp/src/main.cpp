// dunvikai-mcp: the hosted-services MCP bridge as a program of its own. All
// of it lives in the shared bridge module.
#include "dunvikai_mcp/dunvikai_mcp.h"

int main() { kd::dunvikai_mcp::main(); }
