// The facts of the archive, as the build writes them into each launcher
// after linking it. Nothing else lives in this file: code that saw these
// zeros could fold them into its instructions, where the build would not
// find them.
#include "install/payload.h"

extern const payload_facts built_payload = {"Payload facts 1", 0, 0, 0, 0, 0, {}};
