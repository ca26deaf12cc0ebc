// Whether the archive built into the launcher is the one the build put
// there: a launcher damaged on its way to the player says so before
// anything on disk is touched, instead of installing a broken game.
#pragma once

// Raises exce when the embedded bytes do not have the recorded CRC-32.
void check_payload();
