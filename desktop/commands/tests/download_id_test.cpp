/*
 * Pins which texts parse_download_id accepts as a download id, and checks that
 * download_id_argument turns every other text into the invalid "unknown download id" error.
 */
#include "desktop/commands/download_id.h"

#include <gtest/gtest.h>

namespace quillo::desktop::commands {
namespace {

// Hex digits in any case, with hyphens, without them, in braces, or after a lowercase urn:uuid:
// prefix, all parse to one id.
TEST(DownloadId, AcceptedFormsNameTheSameDownload) {
    const auto id = *base::Uuid::parse("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
    for (const char* form : {
             "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
             "0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B",
             "0f8E2a4C-1b3d-4E5f-8a9b-0c1D2e3f4A5b",
             "{0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b}",
             "{0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B}",
             "0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b",
             "0F8E2A4C1B3D4E5F8A9B0C1D2E3F4A5B",
             "urn:uuid:0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
             "urn:uuid:0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B",
         }) {
        SCOPED_TRACE(form);
        EXPECT_EQ(parse_download_id(form), id);
    }
}

// Refused: white space around the id, one digit short or extra, a misplaced hyphen, a non-hex
// digit, unbalanced or other brackets, braces without hyphens, an uppercase prefix, the prefix
// before the unhyphenated form, partial hyphenation, and a sign.
TEST(DownloadId, EverythingElseIsAnUnknownId) {
    for (const char* refused : {
             "",
             " 0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
             "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b ",
             "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5",
             "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5bb",
             "0f8e2a4c1b3d-4e5f-8a9b-0c1d2e3f4a5b-",
             "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g",
             "{0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
             "(0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b)",
             "{0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b}",
             "URN:UUID:0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
             "urn:uuid:0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b",
             "0f8e2a4c-1b3d4e5f8a9b0c1d2e3f4a5b",
             "0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5-",
             "+f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b",
         }) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(parse_download_id(refused), std::nullopt);
        EXPECT_EQ(download_id_argument(refused).error(),
                  (CommandError{"invalid", "unknown download id"}));
    }
}

}  // namespace
}  // namespace quillo::desktop::commands
