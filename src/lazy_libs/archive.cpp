// libarchive's functions the program uses (see lazy_libs.h).
#include <archive.h>
#include <archive_entry.h>

#include "lazy_libs/bind.h"
#include "lazy_libs/lazy_libs.h"

#ifndef KD_ARCHIVE_SONAME
#error "KD_ARCHIVE_SONAME names the libarchive to load"
#endif

namespace kd::lazy_libs {
// The extern declaration in lazy_libs.h gives this constant external linkage; without it a const
// at namespace scope would be private to this source file.
const char* const archive_soname = KD_ARCHIVE_SONAME;
}

namespace {
// Has internal linkage, so crypto.cpp can use the same name for its own library.
constexpr const char* lib = KD_ARCHIVE_SONAME;
}

extern "C" {

// Each definition must repeat the signature in the library's header, because callers compile
// against that header and the macro takes the pointer type from it.
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { KD_LAZY_CALL(lib, archive_entry_filetype, e); }
const char* archive_entry_pathname(struct archive_entry* e) { KD_LAZY_CALL(lib, archive_entry_pathname, e); }
const char* archive_error_string(struct archive* a) { KD_LAZY_CALL(lib, archive_error_string, a); }
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) { KD_LAZY_CALL(lib, archive_read_data, a, buf, size); }
int archive_read_free(struct archive* a) { KD_LAZY_CALL(lib, archive_read_free, a); }
struct archive* archive_read_new(void) { KD_LAZY_CALL(lib, archive_read_new); }
int archive_read_next_header(struct archive* a, struct archive_entry** e) { KD_LAZY_CALL(lib, archive_read_next_header, a, e); }
// libarchive reads straight from buf, so the buffer must outlive the archive's use.
int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
    KD_LAZY_CALL(lib, archive_read_open_memory, a, buf, size);
}
int archive_read_support_filter_all(struct archive* a) { KD_LAZY_CALL(lib, archive_read_support_filter_all, a); }
int archive_read_support_format_tar(struct archive* a) { KD_LAZY_CALL(lib, archive_read_support_format_tar, a); }
int archive_read_support_format_zip_seekable(struct archive* a) {
    KD_LAZY_CALL(lib, archive_read_support_format_zip_seekable, a);
}

}  // extern "C"
