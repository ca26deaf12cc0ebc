// The composition of the player's texts: each place filled with what the
// thrower passed, and nothing else of it.
#include "app/exce.h"
#include "app/messages.h"

#include <gtest/gtest.h>

namespace {

// The three arguments after the message fill different places, so each case passes distinct
// values: swapped parts would change the result.
TEST(Messages, FillEachPlaceWithItsOwnPart)
{
    // The middle part is empty and leaves no gap; the size arrives as ready text, "2", and lands
    // ahead of the path passed first.
    EXPECT_EQ(message_text(message::not_enough_space, "Z:\\Games\\Marsh", "", "2"),
              "not enough free disk space: the game needs 2 MB more on Z:\\Games\\Marsh");
    // The second argument comes out before the first, and its own full stop stays, hence ".:" in
    // the result.
    EXPECT_EQ(message_text(message::could_not_start_game, "./!QMSH_data/./vant.exe", "Access denied."),
              "could not start the game: Access denied.: \"./!QMSH_data/./vant.exe\"");
    EXPECT_EQ(message_text(message::in_the_way, "./!QMSH_data/data", "", "./!QMSH_data/"),
              "in the way of the game: \"./!QMSH_data/data\": move it out of \"./!QMSH_data/\" and start the game again");
}

TEST(Messages, TakeWhatFillsAPlaceAsItIs)
{
    // Inserted text is not searched for places again: "<detail>" inside the path survives although
    // a detail is passed too. The "x" appears nowhere in the result.
    EXPECT_EQ(message_text(message::rename, "./<detail>/a.txt", "<name> %1", "x"),
              "rename: <name> %1: \"./<detail>/a.txt\"");
    // An empty name still gets its quotes.
    EXPECT_EQ(message_text(message::waiting, ""), "Waiting for another program to let go of \"\"");
    EXPECT_EQ(message_text(message::damaged_entry, "./!QMSH_data/a.wav", "", "-105"), "error -105: \"./!QMSH_data/a.wav\"");
}

// A text with no place for the name says none: what it says is pinned.
TEST(Messages, LeaveOutANameTheTextHasNoPlaceFor)
{
    EXPECT_EQ(message_text(message::invalid_entry_name, "sound/a.wav"), "invalid entry name");
    EXPECT_EQ(message_text(message::unopenable_entry, "sound/a.wav"), "could not open file");
    EXPECT_EQ(message_text(message::could_not_write_destination, "./!QMSH_data/~QMSH_partial"),
              "could not write destination file");
}

TEST(Messages, AFailureCarriesItsComposedText)
{
    // Here the caller supplies the quotes around the program's name.
    exce failure(message::held_by_one, "\"Marsh Deluxe\"");
    EXPECT_STREQ(failure.what(), ": \"Marsh Deluxe\" is using this file: close it and start the game again");
    EXPECT_STREQ(exce(message::box_caption).what(), "app throw");
}

}  // namespace
