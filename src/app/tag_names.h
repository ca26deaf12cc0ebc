/* The names a launcher's tag gives the install directory, the temporary
   archive and the launcher's own files, relative to its working directory:
   the pieces around the tag, as string literals that C takes too, so that
   bench/floor does a first start's work by the same names.
   TAG_DATA_DIR("QMSH") is "!QMSH_data/". */
#pragma once

#define DATA_DIR_BEFORE_TAG "!"
#define DATA_DIR_AFTER_TAG "_data/"
#define TEMP_FILE_BEFORE_TAG "~"
#define TEMP_FILE_AFTER_TAG "_temp"
/* The launcher's own files in the install directory begin "~<tag>_"; the
   build refuses entry names that do. */
#define OWN_NAME_BEFORE_TAG "~"
#define OWN_NAME_AFTER_TAG "_"

#define TAG_DATA_DIR(tag) DATA_DIR_BEFORE_TAG tag DATA_DIR_AFTER_TAG
#define TAG_TEMP_FILE(tag) TEMP_FILE_BEFORE_TAG tag TEMP_FILE_AFTER_TAG
