#include "install/spill_payload.h"

#include "app/exce.h"
#include "app/fs.h"
#include "app/messages.h"
#include "app/paths.h"
#include "install/payload.h"
#include "install/progress.h"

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
    // A failed write shows up when the archive cannot be read.
    DWORD refused = fs::open_for_writing(install_stream, temp);
    // In pieces, straight from the array, with the window answered between.
    const archive_bytes archive = embedded_archive();
    for (std::size_t at = 0; at < archive.size && install_stream; at += PAYLOAD_PIECE) {
        install_stream.write(reinterpret_cast<const char*>(archive.data + at),
                             static_cast<std::streamsize>(piece_at(archive.size, at)));
        progress.moved_on();
    }
    install_stream.close();
    fs::create_directory(data);
    // A folder closed to the launcher is said once the install directory's
    // own failure, which names it, has had its turn; any other failed open
    // shows when the archive cannot be read.
    std::string advice = fs::write_advice(refused, temp);
    if (!advice.empty())
        throw exce(message_text(message::could_not_open_destination, fs::to_narrow_lossy(temp)) + advice);
}
