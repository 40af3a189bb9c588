// kelvra-dunvik: nothing runs before the mode test (no logging, no settings).
#include "lib/entry.h"

int main(int argc, char** argv) {
    switch (kd::select_mode(argc, argv)) {
        case kd::Mode::office_mcp: kd::office_mcp_main();
        case kd::Mode::dunvikai_mcp: kd::dunvikai_mcp_main();
        case kd::Mode::kiro_shim: kd::kiro_shim_main();
        case kd::Mode::windowed: kd::windowed_main();
    }
    return 0;
}
