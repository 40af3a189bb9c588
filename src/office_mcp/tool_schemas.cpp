// The three tool catalogues, one data table per application. The names,
// descriptions and key orders are what the agent sees; golden files in the
// tests hold the exact tools/list output.
#include "office_mcp/tool_schemas.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace kd::office_mcp {

namespace {

using json = nlohmann::ordered_json;

// The shape of a property's value. The two grids are arrays of rows, with free cells or string
// cells; the lists are flat arrays. A property of form any gets no "type" key, so check_required
// accepts every non-null value for it and names no type in its message.
enum class Form { string, number, boolean, object, any, grid_any, grid_string, string_list, object_list };

// One argument of a tool. The views do not own their text: the tables fill them from string
// literals, which live as long as the program. Text built at run time would have to be kept alive
// elsewhere.
struct Prop {
    std::string_view name;
    Form form;
    std::string_view description;  // empty: no "description" key
    // The default lets a table row stop after the description when any value of the form will do.
    std::vector<std::string_view> enum_values = {};
};

// One row of a catalogue. The order of props becomes the key order in tools/list and also the
// order in which build_command copies the arguments. The order of required decides which missing
// argument is reported first.
struct Tool {
    std::string_view name;
    std::string_view description;
    std::vector<Prop> props;
    // Each name here should also be in props. Nothing checks this: a name missing there would be
    // demanded without a type, and build_command would then leave it out of the command.
    std::vector<std::string_view> required;
};

// The two escaped bytes are the UTF-8 form of the multiplication sign. A hex escape takes in every
// hex digit that follows, so the space after the second one is what ends it.
constexpr std::string_view grid_description = "2D array of rows \xc3\x97 columns.";

json typed(std::string_view type) {
    json s = json::object();
    s["type"] = type;
    return s;
}

// Nesting gives the grids: array_of(typed("string")) is
// {"type":"array","items":{"type":"string"}}, and property_schema puts that under the "items" of
// an outer array.
json array_of(json items) {
    json s = typed("array");
    s["items"] = std::move(items);
    return s;
}

// Keys are written in the order type, enum, description, items, and ordered_json keeps that order
// in the output. This is why the form is switched on twice: "items" has to come after the
// description. The values property of set_range becomes
// {"type":"array","description":...,"items":{"type":"array","items":{}}}.
json property_schema(const Prop& p) {
    json s = json::object();
    switch (p.form) {
        case Form::string: s["type"] = "string"; break;
        case Form::number: s["type"] = "number"; break;
        case Form::boolean: s["type"] = "boolean"; break;
        case Form::object: s["type"] = "object"; break;
        // No "type" key at all, for arguments that may be a string, a number or an object, such as
        // a slide reference.
        case Form::any: break;
        case Form::grid_any:
        case Form::grid_string:
        case Form::string_list:
        case Form::object_list: s["type"] = "array"; break;
    }
    // The allowed values are only advertised to the client. check_required looks at the type
    // alone, so another string is passed on to the bridge as it is.
    if (!p.enum_values.empty()) {
        json e = json::array();
        for (auto v : p.enum_values) e.push_back(v);
        s["enum"] = std::move(e);
    }
    // An empty description leaves the key out instead of sending an empty string, which would
    // change the listed output.
    if (!p.description.empty()) s["description"] = p.description;
    switch (p.form) {
        // The empty inner schema allows any JSON value in a cell, so one row may mix numbers,
        // strings, booleans and nulls.
        case Form::grid_any: s["items"] = array_of(json::object()); break;
        case Form::grid_string: s["items"] = array_of(typed("string")); break;
        case Form::string_list: s["items"] = typed("string"); break;
        case Form::object_list: s["items"] = typed("object"); break;
        default: break;
    }
    return s;
}

// Builds type, properties and, if there are any, required, in that order. A tool without arguments
// gets the schema with an empty "properties" object, the same one other callers get from
// empty_object_schema.
json input_schema(const Tool& t) {
    if (t.props.empty()) return empty_object_schema();
    json props = json::object();
    // Assignment by key means that a name used twice in one tool would keep its first position but
    // take the later schema, so names must be unique within a tool.
    for (const auto& p : t.props) props[std::string(p.name)] = property_schema(p);
    json s = typed("object");
    s["properties"] = std::move(props);
    // Left out when nothing is required, as for read_document; check_required then finds no
    // "required" key and lets the call through.
    if (!t.required.empty()) {
        json r = json::array();
        for (auto n : t.required) r.push_back(n);
        s["required"] = std::move(r);
    }
    return s;
}

// Converts a table row by row, in table order, and puts batch last. Every application therefore
// offers batch without listing it in its table: the 14 Excel rows give 15 tools.
json build_list(const std::vector<Tool>& tools) {
    json list = json::array();
    for (const auto& t : tools) list.push_back(tool_entry(std::string(t.name), std::string(t.description), input_schema(t)));
    // A batch call takes the same path as any other tool call. Only the presence of a commands
    // array is checked on this side; the sub-commands inside it are copied whole, without being
    // checked against the schemas of their own tools.
    list.push_back(tool_entry("batch",
                              "Run several write/read sub-ops in ONE undo step (atomic by default). commands is an array "
                              "of {op, ...args} without commandId. Set continueOnError to keep going past a failing sub-op.",
                              batch_tool_schema()));
    return list;
}

// --- Excel ------------------------------------------------------------------

const std::vector<Tool>& excel_table() {
    // Copied into each row below that names it, so a change of wording here shows up in all of
    // those tools. set_conditional_format has a range of its own, without a description. These
    // constants must stay above the table, whose first initialisation reads them.
    static const Prop range{"range", Form::string, "A1 reference, optionally sheet-qualified (e.g. \"Sheet1!A1:B5\")."};
    // Shared by read_range and read_used_range. read_table declares its own, since it offers no
    // "text" choice.
    static const Prop what{"what", Form::string, "What to read. Defaults to \"values\".", {"values", "formulas", "text"}};
    // Built once, on the first call, and kept for the life of the program, so returning a
    // reference is sound. The JSON list, by contrast, is built anew from it on every request for
    // the tools.
    static const std::vector<Tool> tools = {
        {"read_range", "Read a range from the active workbook. Returns values (or formulas/text) as a 2D array.",
         {range, what}, {"range"}},
        {"read_used_range", "Read the used range of a sheet (skips trailing blank-formatted rows). Capped by maxCells.",
         {{"sheet", Form::string, "Sheet name. Omit for the active sheet."},
          what,
          {"maxCells", Form::number, "Hard cell cap (default 100000)."}},
         {}},
        {"set_range", "Write a 2D array of values into a range. Optionally set number formats.",
         {range,
          {"values", Form::grid_any, grid_description},
          {"numberFormats", Form::grid_any, "Optional number-format strings, same shape as values."}},
         {"range", "values"}},
        {"clear_range", "Clear a range. applyTo: \"contents\" (default), \"formats\", or \"all\".",
         {range, {"applyTo", Form::string, "", {"all", "contents", "formats"}}}, {"range"}},
        {"insert_rows", "Insert blank rows, pushing existing rows down. e.g. range \"Sheet1!5:5\", count 2.",
         {range, {"count", Form::number, "Rows to insert (default 1)."}}, {"range"}},
        {"delete_rows", "Delete rows, shifting rows below up. e.g. range \"Sheet1!5:7\".", {range}, {"range"}},
        {"read_table", "Read a structured table by name. Optionally include headers; capped by maxRows.",
         {{"table", Form::string, ""},
          {"what", Form::string, "", {"values", "formulas"}},
          {"includeHeaders", Form::boolean, ""},
          {"maxRows", Form::number, ""}},
         {"table"}},
        {"append_table_rows", "Append rows to the end of a structured table.",
         {{"table", Form::string, ""}, {"rows", Form::grid_any, grid_description}}, {"table", "rows"}},
        {"list_sheets", "List all worksheets with position, visibility, and protection state.", {}, {}},
        {"get_selection", "Get the user's current selection: address, sheet, and dimensions.", {}, {}},
        {"get_workbook_info",
         "Get workbook name/path, the active sheet, and the full sheet list. Use this to learn the open filename and "
         "which sheet is active.",
         {}, {}},
        {"add_chart",
         "Add a chart from a data range. chartType is an Excel chart type string (e.g. \"ColumnClustered\", \"Line\", "
         "\"Pie\").",
         {{"dataRange", Form::string, "Source data, A1."},
          {"chartType", Form::string, "Excel.ChartType string, e.g. \"ColumnClustered\"."},
          {"targetCell", Form::string, "Top-left anchor cell (A1). Optional."},
          {"title", Form::string, ""},
          {"sheet", Form::string, "Sheet to place the chart on. Defaults to the data range sheet."}},
         {"dataRange", "chartType"}},
        {"refresh_pivot", "Refresh a PivotTable by name, or all pivots when no name is given.",
         {{"pivot", Form::string, "PivotTable name. Omit to refresh all."}}, {}},
        {"set_conditional_format",
         "Add a conditional-formatting rule to a range. rule.kind is \"cellValue\", \"colorScale\", or \"dataBar\".",
         {{"range", Form::string, ""},
          {"rule", Form::object,
           "For cellValue: { kind:\"cellValue\", operator, formula1, formula2?, style:{fillColor?,fontColor?,bold?,"
           "italic?} }. For colorScale/dataBar: { kind:\"colorScale\" } / { kind:\"dataBar\" }."}},
         {"range", "rule"}},
    };
    return tools;
}

// --- Word -------------------------------------------------------------------

const std::vector<Tool>& word_table() {
    // The accepted keys are spelled out only in the description. The schema says just "object", so
    // the inner keys are neither declared to the client nor checked here.
    static const Prop options{"options", Form::object,
                              "Find options: { matchCase?, matchWholeWord?, matchWildcards?, ignoreSpace? }."};
    // Either a string or an object with a paragraph number, hence no declared type.
    // insert_paragraph has its own version, because it offers no "selection" and defaults to the
    // end of the body.
    static const Prop anchor{"anchor", Form::any,
                             "Insertion anchor: \"selection\" (default), \"body-start\", \"body-end\", or { paragraph: n }."};
    static const Prop location{"location", Form::string, "Where to insert relative to the anchor.",
                               {"replace", "start", "end", "before", "after"}};
    // Unlike the Excel grids, the cells are declared as strings. That too is advice to the client:
    // check_required tests only that rows is an array, not what its cells hold.
    static const Prop rows{"rows", Form::grid_string,
                           "Row-major 2D array of cell text. First row is treated as the header."};
    // Paragraph and table indexes start at 0, and 0 passes as a required number, so {"index":0} is
    // a valid read_paragraph call while a null index is refused.
    static const std::vector<Tool> tools = {
        {"read_document", "Read the whole document as plain text (or OOXML). Capped by maxChars; truncation is reported.",
         {{"what", Form::string, "Defaults to \"text\".", {"text", "ooxml"}},
          {"maxChars", Form::number, "Hard character cap (default 200000)."}},
         {}},
        {"read_selection", "Read the current user selection as plain text (or OOXML).",
         {{"what", Form::string, "", {"text", "ooxml"}}}, {}},
        {"get_selection", "Get info about the user's current selection: text, length, paragraph span.", {}, {}},
        {"search", "Find text in the document. Returns matches with their paragraph index.",
         {{"query", Form::string, ""}, options, {"maxMatches", Form::number, "Cap on matches returned (default 200)."}},
         {"query"}},
        {"list_paragraphs", "List paragraphs (index, text, style, list flag), paged by offset/limit.",
         {{"offset", Form::number, "Skip this many from the start (default 0)."},
          {"limit", Form::number, "Max paragraphs to return (default 500)."}},
         {}},
        {"read_paragraph", "Read a single paragraph by 0-based index.", {{"index", Form::number, ""}}, {"index"}},
        {"list_tables", "List tables in the document with their dimensions.", {}, {}},
        {"read_table", "Read a table by 0-based index as a 2D array of cell text.",
         {{"index", Form::number, ""}, {"maxRows", Form::number, ""}}, {"index"}},
        {"get_document_info", "Get the document title/url, paragraph/table/character counts, and protocol version.", {},
         {}},
        {"insert_text", "Insert text at an anchor (selection by default). Use location to place it.",
         {{"text", Form::string, ""}, anchor, location}, {"text"}},
        {"replace_selection", "Replace the current selection with new text.", {{"text", Form::string, ""}}, {"text"}},
        {"replace_text", "Find and replace text. Replaces all matches unless firstOnly is set.",
         {{"query", Form::string, ""}, {"replacement", Form::string, ""}, options, {"firstOnly", Form::boolean, ""}},
         {"query", "replacement"}},
        {"insert_paragraph", "Insert a new paragraph, optionally with a built-in style.",
         {{"text", Form::string, ""},
          {"anchor", Form::any, "\"body-start\", \"body-end\" (default), or { paragraph: n }."},
          {"style", Form::string, "Built-in style name, e.g. \"Heading 1\"."}},
         {"text"}},
        {"delete_selection", "Delete the current selection.", {}, {}},
        {"format_text",
         "Apply font formatting (bold/italic/underline/color/size/name) to the selection or every match of a search.",
         {{"target", Form::any, "\"selection\" (default) or { search: \"...\", options? }."},
          {"format", Form::object, "{ bold?, italic?, underline?, color?, highlightColor?, size?, name? }."}},
         {"format"}},
        {"set_paragraph_style",
         "Apply a built-in paragraph style (e.g. \"Heading 1\") to a paragraph, an index range, or the selection.",
         {{"target", Form::any, "\"selection\", { index: n }, or { range: [start, end] }."},
          {"style", Form::string, ""}},
         {"target", "style"}},
        {"insert_html", "Insert an HTML fragment at an anchor (selection by default).",
         {{"html", Form::string, ""}, anchor, location}, {"html"}},
        {"insert_table", "Insert a table from a row-major 2D array of cell text.", {rows, anchor, location}, {"rows"}},
        {"append_table_rows", "Append rows to the end of an existing table (by 0-based index).",
         {{"index", Form::number, ""}, rows}, {"index", "rows"}},
    };
    return tools;
}

// --- PowerPoint -------------------------------------------------------------

const std::vector<Tool>& powerpoint_table() {
    // Left untyped because an index is a number and an id a string. Slide 0 is accepted, and
    // leaving the argument out gives "slide" is required, with no type named.
    static const Prop slide{"slide", Form::any, "Slide reference: a 0-based index (number) or a slide ID (string)."};
    // Declared as a string even for ids, so a call passing the number 5 is refused with "shape"
    // (string) is required.
    static const Prop shape{"shape", Form::string, "Shape id or name."};
    // Positions and sizes are optional numbers, and a null one is dropped from the command as if
    // it had not been given. For set_selected_slides an empty array passes the required check, so
    // clearing the selection works as its description says.
    static const std::vector<Tool> tools = {
        {"get_presentation_info",
         "Get the presentation id/title, slide count, the slide id/index list, and protocol version.", {}, {}},
        {"list_slides", "List slides (id, index, shape count). Set includeText to also get a per-slide text preview.",
         {{"includeText", Form::boolean, "Include a text preview per slide."},
          {"maxSlides", Form::number, "Cap on slides returned (default 200)."}},
         {}},
        {"read_slide", "Read a slide by index or id: returns its shapes (id, name, type, text).",
         {slide, {"maxShapes", Form::number, "Cap on shapes inspected (default 500)."}}, {"slide"}},
        {"get_selection", "Get the user's current selection: selected slide IDs, shape IDs, and any text.", {}, {}},
        {"add_slide", "Add a new slide at the end. Optionally specify a slide master and layout id; omit to inherit.",
         {{"slideMasterId", Form::string, ""}, {"layoutId", Form::string, ""}}, {}},
        {"delete_slide", "Delete a slide by index or id.", {slide}, {"slide"}},
        {"move_slide", "Move a slide to a new 0-based position in the deck.", {slide, {"toIndex", Form::number, ""}},
         {"slide", "toIndex"}},
        {"set_selected_slides", "Select slides by id. Pass an empty array to clear the selection.",
         {{"slideIds", Form::string_list, ""}}, {"slideIds"}},
        {"add_text_box", "Add a text box to a slide. Position/size in points; optional font color, bold, italic.",
         {slide,
          {"text", Form::string, ""},
          {"left", Form::number, ""},
          {"top", Form::number, ""},
          {"width", Form::number, ""},
          {"height", Form::number, ""},
          {"name", Form::string, ""},
          {"fontColor", Form::string, ""},
          {"bold", Form::boolean, ""},
          {"italic", Form::boolean, ""}},
         {"slide", "text"}},
        {"add_shape",
         "Add a geometric shape (e.g. \"Rectangle\", \"Ellipse\", \"RightArrow\") to a slide, with optional text and "
         "fill.",
         {slide,
          {"shapeType", Form::string, "Office.js GeometricShapeType string."},
          {"left", Form::number, ""},
          {"top", Form::number, ""},
          {"width", Form::number, ""},
          {"height", Form::number, ""},
          {"text", Form::string, ""},
          {"fillColor", Form::string, ""},
          {"fontColor", Form::string, ""},
          {"name", Form::string, ""}},
         {"slide", "shapeType"}},
        {"set_shape_text", "Set the text of a shape (by shape id or name) on a slide.",
         {slide,
          shape,
          {"text", Form::string, ""},
          {"fontColor", Form::string, ""},
          {"bold", Form::boolean, ""},
          {"italic", Form::boolean, ""}},
         {"slide", "shape", "text"}},
        {"delete_shape", "Delete a shape (by shape id or name) from a slide.", {slide, shape}, {"slide", "shape"}},
        {"insert_slides_from_base64",
         "Insert slides from a base64-encoded .pptx. Optionally keep source formatting, target a slide id, or pick "
         "source slide ids.",
         {{"base64File", Form::string, ""},
          {"formatting", Form::string, "", {"UseDestinationTheme", "KeepSourceFormatting"}},
          {"targetSlideId", Form::string, ""},
          {"sourceSlideIds", Form::string_list, ""}},
         {"base64File"}},
    };
    return tools;
}

}  // namespace

// Fixes the key order of a listed tool. find_tool and build_command rely on these exact keys, so
// renaming one here breaks the lookup or the command as well as the listing.
json tool_entry(std::string name, std::string description, json input_schema) {
    json e = json::object();
    e["name"] = std::move(name);
    e["description"] = std::move(description);
    e["inputSchema"] = std::move(input_schema);
    return e;
}

// "properties" is present though empty, so build_command finds an object, loops zero times and
// sends only op and commandId, as for list_sheets.
json empty_object_schema() {
    json s = typed("object");
    s["properties"] = json::object();
    return s;
}

// property_schema never reads the property's name, so "values" fills the field but does not appear
// in the result.
json grid_schema() { return property_schema({"values", Form::grid_any, grid_description}); }

json batch_tool_schema() {
    json props = json::object();
    // The name is given twice, but only the key on the left reaches the output; that key must
    // match the entry in "required" below.
    props["commands"] = property_schema({"commands", Form::object_list, "Sub-commands, each {op, ...args}. No nested batch."});
    props["continueOnError"] = property_schema({"continueOnError", Form::boolean, ""});
    json s = typed("object");
    s["properties"] = std::move(props);
    // An explicit array of one string. Without commands a batch call is refused with "commands"
    // (array) is required.
    s["required"] = json::array({"commands"});
    return s;
}

json excel_tools() { return build_list(excel_table()); }
json word_tools() { return build_list(word_table()); }
json powerpoint_tools() { return build_list(powerpoint_table()); }

// Returns a fresh list that the caller owns, so start_call can hold a pointer into it for as long
// as it keeps the list. Excel leaves the switch and shares the final return, the same fallback
// surface_wire_name uses, so the announced server name and the tools agree.
json tools_for_surface(OfficeSurface surface) {
    switch (surface) {
        case OfficeSurface::word: return word_tools();
        case OfficeSurface::powerpoint: return powerpoint_tools();
        case OfficeSurface::excel: break;
    }
    return excel_tools();
}

}  // namespace kd::office_mcp
