#include "install/install_state.h"

last_install read_last_install(std::vector<recorded_file> recorded)
{
    last_install last{{}, {}, recorded.empty() && holds_nothing()};
    for (const recorded_file& file : recorded)
        last.owned[fs::folded(file.name.native())] = {file.size, file.written, file.crc};
    last.files = std::move(recorded);
    return last;
}
