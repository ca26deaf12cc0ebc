#include "install/spill_payload.h"

#include "app/fs.h"
#include "app/paths.h"
#include "install/payload.h"

void spill_payload(std::ofstream& install_stream)
{
    fs::path data = fs::to_path(data_dir);
    fs::path temp = fs::to_path(temp_path);
    // The install directory stays, whatever it holds: the player's saves
    // and settings are in there too, and the extraction writes only what is
    // missing or differs.
    if (fs::exists(temp))
        fs::remove(temp);
    // The stream opens with the C runtime's default sharing: none refused.
    // A failed open or write shows up when the archive cannot be read.
    install_stream.open(temp, std::ios::out | std::ios::binary | std::ios::trunc);
    install_stream.write(reinterpret_cast<const char*>(payload_archive), PAYLOAD_SIZE);
    install_stream.close();
    fs::create_directory(data);
}
