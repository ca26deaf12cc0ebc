/* The names a build's tag gives the install directory and the temporary
   archive, relative to the launcher's working directory, as string
   literals that C takes too: bench/floor does a first start's work by the
   same names. Give the tag as a literal: TAG_DATA_DIR("QMSH") is
   "!QMSH_data/". */
#pragma once

#define TAG_DATA_DIR(tag) "!" tag "_data/"
#define TAG_TEMP_FILE(tag) "~" tag "_temp"
