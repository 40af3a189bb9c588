// Document export and Office preview commands: thin handlers that read their
// arguments and run one body of src/convert on the blocking pool.
#pragma once

#include "platform/json_util.h"
#include "platform/result.h"

namespace kd {
struct Invocation;
}

namespace kd::commands {

Result<Json> export_markdown_pdf(Invocation& inv);
Result<Json> export_markdown_docx(Invocation& inv);
Result<Json> export_slides_pptx(Invocation& inv);
Result<Json> export_slides_pdf(Invocation& inv);
Result<Json> export_poster_png(Invocation& inv);
Result<Json> export_poster_pdf(Invocation& inv);
Result<Json> convert_office_preview(Invocation& inv);
Result<Json> convert_office_export(Invocation& inv);

}  // namespace kd::commands
