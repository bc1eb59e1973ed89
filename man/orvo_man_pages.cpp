// orvo-man-pages: writes the library's manual pages from the function table and the public header,
// so that the pages cannot drift from what the library exports.
// Usage: orvo-man-pages HEADER TABLE OUTDIR VERSION
//   OUTDIR/man3/OrvoMotionApi.3 (principles, result codes, threads, the function list) and one
//   page per exported function, OUTDIR/man3/ORVOTech_QDRV_<Name>.3.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OrvoMotionApi.h"

namespace {

// One row of the header's result code list, kept as the spelled name, the number and the meaning.
// The two pointers are to string literals, so copies of a row stay valid for the whole run.
struct Code {
    const char* name;
    int value;
    const char* meaning;
};

// Turns each row of ORVO_RESULT_CODES into a Code, with #name giving the identifier as text. Name,
// number and meaning thus come from the included header, and a code added there reaches the result
// code list of the library page with no change here.
#define ORVO_RESULT_TABLE_ROW(name, code, meaning) Code{#name, code, meaning},
const std::vector<Code> kCodes = {ORVO_RESULT_CODES(ORVO_RESULT_TABLE_ROW)};
#undef ORVO_RESULT_TABLE_ROW

// Looks a code up by its spelled name; the returned reference stays valid because kCodes is
// constant and lives as long as the program.
const Code& CodeNamed(const std::string& name) {
    for (const Code& code : kCodes)
        if (name == code.name) return code;
    // A page text that names a code the header lacks ends the run here. The pages are all built
    // before the output folder is touched, so the old pages survive.
    throw std::runtime_error("no result code " + name);
}

// One parameter as the pages show it. ParseParams fills it from the table, and WaitingPage adds
// one by hand for the reply value. For an out-parameter, type already ends in the star while
// outType lacks it, so that examples can declare a variable of outType and pass its address.
struct Param {
    std::string type;  // as C spells it, out-parameters as pointers
    std::string name;
    bool out = false;
    std::string outType;  // the pointed-to type of an out-parameter
};

// One ORVO_COMMAND or ORVO_FUNCTION row of the table, as text. The command flag decides which of
// the other fields are filled: a command becomes two pages, SendingPage and WaitingPage, a
// function one, FunctionPage.
struct Row {
    bool command = false;
    std::string name;    // ORVO_FUNCTION: the name after the prefix; ORVO_COMMAND: the operation
    std::string result;  // ORVO_FUNCTION only
    std::vector<Param> params;
    // These stay as the table spells them: the first four go into the frame description as they
    // are, and check is put into words by CheckText and searched by ExampleArgument.
    std::string cmd, type, motor, value, check;  // ORVO_COMMAND only
    std::string doc;
    std::string section;
    // The comment that speaks for the whole section; the command pages print it below the row's
    // own text.
    std::string sectionNote;
};

// Strips white space at both ends. Text of nothing but white space is emptied by the first erase,
// and the second then has nothing to remove.
std::string Trim(std::string text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    // The lambda takes an unsigned char because isspace is undefined for a negative char other
    // than EOF.
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    // base() of the reverse iterator points just past the last character that is not a space,
    // which is where the erase has to start.
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// Splits at the commas that are not inside parentheses.
std::vector<std::string> SplitTopLevel(const std::string& text) {
    std::vector<std::string> parts;
    // Open parentheses at this point: "nId, ORVO_RANGE(nId, 0, 3)" splits into two parts, since
    // the commas inside the macro are met at depth 1.
    int depth = 0;
    std::string current;
    for (const char c : text) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(Trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // An empty last part is dropped, so empty text gives no parts and an empty parameter list no
    // parameters. An empty part between two commas is kept, which keeps the later parts at their
    // positions.
    if (!Trim(current).empty()) parts.push_back(Trim(current));
    return parts;
}

// Takes off one outer pair of parentheses, as around a row's parameter list, and leaves text
// without such a pair alone apart from trimming. It looks at the first and last character and does
// not check that the two belong together.
std::string Unparen(const std::string& text) {
    const std::string t = Trim(text);
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')') return t.substr(1, t.size() - 2);
    return t;
}

// Replaces the header's ORVO_BYTE by the C type it stands for on the pages. The search restarts
// from the beginning after each replacement and ends because the new text does not contain the
// old.
std::string SpellType(std::string type) {
    const std::string byte = "ORVO_BYTE";
    for (std::size_t at; (at = type.find(byte)) != std::string::npos;)
        type.replace(at, byte.size(), "unsigned char");
    return type;
}

// Turns a row's parenthesised parameter list into Params. "(int nPortNum, ORVO_OUT(int) nValue)"
// gives nPortNum of type "int", and nValue with out set, outType "int" and type "int*".
std::vector<Param> ParseParams(const std::string& list) {
    std::vector<Param> params;
    for (const std::string& item : SplitTopLevel(Unparen(list))) {
        Param p;
        // The name starts after the last space or star, so a star written against the name stays
        // with the type. With neither in the item, npos + 1 wraps to 0 and the whole item becomes
        // the name, with an empty type.
        const std::size_t space = item.find_last_of(" *");
        p.name = Trim(item.substr(space + 1));
        std::string type = Trim(item.substr(0, space + 1));
        if (type.rfind("ORVO_OUT(", 0) == 0) {
            p.out = true;
            // 9 is the length of "ORVO_OUT("; the type runs from there to the first closing
            // parenthesis.
            p.outType = SpellType(type.substr(9, type.find(')') - 9));
            p.type = p.outType + "*";
        } else {
            p.type = SpellType(type);
        }
        params.push_back(p);
    }
    return params;
}

// Reads the table line by line without a preprocessor. A row is recognised by its macro name at
// the start of a line and has to end on that same line, because the text between the first "(" and
// the last ")" of the line is taken as its arguments. Comments are collected on the way and become
// a section heading, a section note or the text of the rows below them.
std::vector<Row> ReadTable(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Row> rows;
    std::string line, comment, section, sectionNote, lastDoc;
    // commentJustEnded holds from the end of a comment to the next line that is not one. It tells
    // a comment standing directly above a row from one with a blank line or other code in between.
    bool inComment = false, commentJustEnded = false;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (inComment || t.rfind("/*", 0) == 0) {
            if (!inComment) comment.clear();
            std::string body = t;
            // The opening mark goes before the search for the closing one, so that the star of the
            // opener cannot be taken for part of the closer.
            if (!inComment) body = body.substr(2);
            inComment = body.find("*/") == std::string::npos;
            if (!inComment) body = body.substr(0, body.find("*/"));
            body = Trim(body);
            // Drops the star that continuation lines of a block comment start with; a line holding
            // just that star becomes empty and adds nothing.
            if (body.rfind("* ", 0) == 0 || body == "*") body = Trim(body.substr(1));
            if (!body.empty()) comment += (comment.empty() ? "" : " ") + body;
            if (!inComment) {
                commentJustEnded = true;
                // A comment that starts with four dashes is a section heading: "---- Ports ----"
                // gives the section "Ports". The note of the section before is cleared, and the
                // flag is reset so that the heading does not become the text of the row below it.
                if (comment.rfind("----", 0) == 0) {
                    section = Trim(comment.substr(4, comment.find("---", 4) - 4));
                    sectionNote.clear();
                    commentJustEnded = false;
                }
            }
            continue;
        }
        const bool isCommand = t.rfind("ORVO_COMMAND(", 0) == 0;
        const bool isFunction = t.rfind("ORVO_FUNCTION(", 0) == 0;
        if (!isCommand && !isFunction) {
            // A comment followed by a blank line speaks for the section, not for one row.
            if (t.empty() && commentJustEnded && !section.empty() &&
                comment.find("clang-format") == std::string::npos)
                sectionNote = comment;
            commentJustEnded = false;
            continue;
        }
        // From the first opening to the last closing parenthesis of the line, so that nested
        // macros stay whole for SplitTopLevel.
        const std::string inner = t.substr(t.find('(') + 1, t.rfind(')') - t.find('(') - 1);
        const std::vector<std::string> parts = SplitTopLevel(inner);
        Row row;
        row.command = isCommand;
        if (isCommand) {
            // Name, parameters, command, type, motor, value and check. A row with another count
            // stops the run, since its parts would land in the wrong fields.
            if (parts.size() != 7) throw std::runtime_error("cannot read row: " + t);
            row.name = parts[0];
            row.params = ParseParams(parts[1]);
            row.cmd = parts[2];
            row.type = parts[3];
            row.motor = parts[4];
            row.value = parts[5];
            row.check = parts[6];
        } else {
            if (parts.size() != 3) throw std::runtime_error("cannot read row: " + t);
            row.result = SpellType(parts[0]);
            row.name = parts[1];
            row.params = ParseParams(parts[2]);
        }
        // A row straight under another shares its comment (a setter and its getter, both forms).
        row.doc = commentJustEnded ? comment : lastDoc;
        // Kept across blank lines and headings too: a row without a comment directly above takes
        // the text of the row before it, wherever that row stood.
        lastDoc = row.doc;
        commentJustEnded = false;
        row.section = section;
        row.sectionNote = sectionNote;
        rows.push_back(row);
    }
    return rows;
}

// Text for roff: backslashes, minus signs and a leading dot or quote would otherwise be read as
// requests or escapes.
std::string Roff(const std::string& text) {
    // A backslash becomes \e, which prints as one backslash, so "%d\n" in an example survives
    // formatting. A minus after a letter stays a plain hyphen, as in "RS-485"; at the start or
    // after any other character it becomes \-, so both dashes of "--libs" are escaped.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && (i == 0 || !std::isalpha(static_cast<unsigned char>(text[i - 1])))) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // \& prints nothing but keeps the dot or quote from being first on the line. Only the start of
    // the whole text is guarded, so text of several lines goes through RoffLines.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Code lines for an .EX block: each line escaped on its own.
std::string RoffLines(const std::string& code) {
    // getline takes the line ends off and the loop puts one back after each line, so the result
    // ends with a line end even when the code did not.
    std::istringstream in(code);
    std::string line, out;
    while (std::getline(in, line)) out += Roff(line) + "\n";
    return out;
}

// The name with its number, for instance "ORVO_SUCCESS (100)". The number comes from the header's
// list; an unknown name throws in CodeNamed.
std::string CodeText(const std::string& name) {
    const Code& code = CodeNamed(name);
    return std::string(code.name) + " (" + std::to_string(code.value) + ")";
}

// One .TP entry per result code: the name and number in bold, what it means here below.
std::string CodeEntry(const std::string& name, const std::string& when) {
    return ".TP\n.B " + Roff(CodeText(name)) + "\n" + Roff(when) + "\n";
}

// The C prototype on one line, for the SYNOPSIS section. Out-parameters appear as pointers because
// Param::type already carries the star.
std::string Signature(const std::string& result, const std::string& name, const std::vector<Param>& params) {
    std::string text = result + " " + name + "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::string& type = params[i].type;
        text += (i ? ", " : "") + type + " " + params[i].name;
    }
    return text + ");";
}

// Makes the one-line summary for the NAME section and the function list from a row's comment: the
// text up to the first ". " or "; ", without a closing full stop. "SetX / GetX: The speed. In
// steps." becomes "the speed".
std::string NameLine(const std::string& doc) {
    // find gives npos, the largest value, for a separator that is absent, so min picks the one
    // that comes first, or the whole text when there is neither.
    std::string first = doc.substr(0, std::min(doc.find(". "), doc.find("; ")));
    if (!first.empty() && first.back() == '.') first.pop_back();
    if (const std::size_t colon = first.find(": ");
        first.find(" / ") != std::string::npos && colon != std::string::npos)
        first = first.substr(colon + 2);  // "SetX / GetX: the thing" names the thing
    // The first letter is lowered since the summary follows a dash. Two capitals at the start mark
    // an abbreviation and are left: "Reads the port" becomes "reads the port", while "COM port"
    // stays.
    if (!first.empty() && std::isupper(static_cast<unsigned char>(first[0])) &&
        !(first.size() > 1 && std::isupper(static_cast<unsigned char>(first[1]))))
        first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
    return first;
}

// A value for each argument in the examples that the argument check lets through.
std::string ExampleArgument(const Row& row, const Param& p) {
    // These names are settled before the check is looked at. "port" is the constant that
    // kExampleOpen declares, so an example calling with it needs that block, or a declaration of
    // its own, in front.
    if (p.name == "nPortNum") return "port";
    if (p.name == "nModuleId") return "1";
    if (p.name == "nDir") return "1 /* right */";
    if (p.name == "dwBaudRate") return "115200";
    if (p.name == "dwWaitTime") return "200";
    if (p.name == "nMaxModuleId") return "16";
    if (p.name == "bOnOff") return "0";
    // The parenthesis before the name and the comma after it make the match cover the whole name,
    // so nMotor is not found in a range for nMotorMode. The table has to write one space after
    // that comma.
    const std::string range = "ORVO_RANGE(" + p.name + ", ";
    if (const std::size_t at = row.check.find(range); at != std::string::npos) {
        const std::vector<std::string> bounds =
            SplitTopLevel(row.check.substr(at + range.size(), row.check.find(')', at) - at - range.size()));
        // 0 is used unless the range starts above it: bounds 1 to 8 give "1", bounds -100 to 100
        // give "0". A lower bound that does not start with a number makes stol throw, which main
        // reports as a failure.
        if (std::stol(bounds[0]) > 0) return bounds[0];
    }
    return "0";
}

// Writes the call shown in an example. It names variables that other code has to declare:
// out-parameters under their own names, plus request and status, come from ExampleDeclarations or
// from the page's own body text. A change of a name here needs the same change there.
std::string ExampleCall(const Row& row, const std::string& fullName, const std::vector<Param>& params) {
    std::string call = fullName + "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        call += i ? ", " : "";
        if (p.out) {
            call += "&" + p.name;
        } else if (p.type.find("tagMotorStatus") != std::string::npos) {
            call += p.name == "moReqField" ? "&request" : "&status";
        } else {
            call += ExampleArgument(row, p);
        }
    }
    return call + ")";
}

// Declares the variables that ExampleCall passes by address, in the same cases: an out-parameter
// under its own name, request for moReqField and status for another tagMotorStatus parameter. The
// records start zeroed, so a request asks for no field until the example sets one.
std::string ExampleDeclarations(const std::vector<Param>& params) {
    std::string text;
    for (const Param& p : params) {
        if (p.out) text += "    " + p.outType + " " + p.name + " = 0;\n";
        if (p.name == "moReqField") text += "    tagMotorStatus request = {0};\n";
        if (p.type.find("tagMotorStatus") != std::string::npos && p.name != "moReqField")
            text += "    tagMotorStatus status = {0};\n";
    }
    return text;
}

// The start shared by the examples that need an open port. It is plain C, escaped later by
// RoffLines; the doubled backslash leaves a \n in the printed program instead of breaking its
// line.
const char* const kExampleOpen =
    "    const int port = 3; /* on Linux the device in ORVO_COM3 */\n"
    "\n"
    "    if (ORVOTech_QDRV_OpenComm(port, 115200) != 1) {\n"
    "        fprintf(stderr, \"COM%d did not open\\n\", port);\n"
    "        return 1;\n"
    "    }\n";

// Ends in an if without braces, so text added after it may begin with "else" and must do so
// directly. The second call of OrvoResultMeaning covers the null pointer it returns for a status
// byte that has no meaning of its own.
const char* const kExamplePrintResult =
    "    if (result != ORVO_SUCCESS)\n"
    "        fprintf(stderr, \"result %d: %s\\n\", result,\n"
    "                OrvoResultMeaning(result) ? OrvoResultMeaning(result) : \"module status\");\n";

// Wraps a body in the includes and main. The body holds the declarations, the calls and the
// return, indented by four spaces; the whole program is escaped here, so callers pass it
// unescaped.
std::string Example(const std::string& body) {
    return ".SH EXAMPLE\n.EX\n" +
           RoffLines("#include <stdio.h>\n#include <OrvoMotionApi.h>\n\nint main(void)\n{\n" + body + "}\n") +
           ".EE\n";
}

// A finished page: name is the file name without ".3", text the complete roff source. main writes
// them out once all are built.
struct Page {
    std::string name;
    std::string text;
};

// Opens a function's page with the title line, NAME and LIBRARY. .nh and .ad l switch off
// hyphenation and right justification, so that long identifiers are not broken and lines are not
// stretched. The summary is escaped here and must come in unescaped.
std::string Header(const std::string& name, const std::string& version, const std::string& summary) {
    // The header line holds "name(3)" twice and the manual's name between them (78 columns of 80 in
    // man): the manual's name gives way first, so that a long name is not cut into the one beside it.
    const std::string title = name + "(3)";
    // The manual's name has 20 characters, so it stays while the title has at most 28.
    // ORVOTech_QDRV_GetReply(3) has 25, giving 50 + 20 + 2 = 72; ORVOTech_QDRV_WaitAndGetReply(3)
    // has 32, giving 86, and loses it.
    const std::string manual =
        2 * title.size() + std::string("OrvoMotionApi Manual").size() + 2 <= 78 ? "OrvoMotionApi Manual" : "";
    return ".TH " + name + " 3 \"\" \"OrvoMotionApi " + version + "\" \"" + manual +
           "\"\n.nh\n.ad l\n.SH NAME\n" + name + " \\- " + Roff(summary) + "\n" +
           ".SH LIBRARY\nOrvoMotionApi (libOrvoMotionApi, " + Roff("-lOrvoMotionApi") + ")\n";
}

// The prototype stands between .nf and .fi so that it is not refilled. hasOut adds the note on C++
// references, as the prototype shows the pointers of C.
std::string Synopsis(const std::string& signature, bool hasOut) {
    std::string text =
        ".SH SYNOPSIS\n.nf\n.B #include <OrvoMotionApi.h>\n.PP\n" + Roff(signature) + "\n.fi\n";
    if (hasOut)
        text +=
            ".PP\nIn C++ the out-parameters are references (for example\n.IR \"int &\" )\n"
            "unless ORVO_POINTER_OUTPUTS is defined before the header.\n";
    return text;
}

// Takes its list by value because it adds the library's page as the last entry. Entries are set
// apart by commas, with none after the last.
std::string SeeAlso(std::vector<std::string> names) {
    names.push_back("OrvoMotionApi");
    std::string text = ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += ".BR " + names[i] + " (3)" + (i + 1 < names.size() ? ",\n" : "\n");
    return text;
}

// Describes the 9-byte frame for both forms of a command, with the row's own expressions in place
// of values. The layout itself is fixed text here and has to follow any change to the frame; the
// checksum keeps 8 bits, so a sum of 260 is sent as 4.
std::string FrameDescription(const Row& row) {
    std::string text = "The frame carries, byte by byte:\n";
    const std::vector<std::pair<std::string, std::string>> bytes = {
        {"0", "the module id, nModuleId"},
        {"1", "the command, " + row.cmd},
        {"2", "the type, " + row.type},
        {"3", "the motor or bank, " + row.motor},
        {"4 to 7", "the value, " + row.value + ", a signed 32-bit number, most significant byte first"},
        {"8", "the checksum, the low 8 bits of the sum of bytes 0 to 7"}};
    for (const auto& [at, what] : bytes) text += ".TP 8\n" + Roff(at) + "\n" + Roff(what) + "\n";
    return text;
}

// Puts a row's argument check into words. "ORVO_RANGE(nBank, 0, 3) && ORVO_ROTATION(nDir)" becomes
// "nBank from 0 to 3 and nDir 1 (right) or 2 (left) in its low 8 bits". Text that is none of the
// known macros is copied as it stands, so a new check macro needs an entry here to read as prose.
std::string CheckText(const std::string& check) {
    std::string text = check;
    const auto replaceAll = [&text](const std::string& from, const std::string& to) {
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    };
    replaceAll(" && ", " and ");
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        // The number beside each macro is its count of arguments and also selects the wording
        // below.
        for (const auto& [macro, words] : std::vector<std::pair<std::string, int>>{
                 {"ORVO_RANGE(", 3}, {"ORVO_AT_MOST(", 2}, {"ORVO_ROTATION(", 1}}) {
            if (text.compare(i, macro.size(), macro) != 0) continue;
            // The first closing parenthesis ends the macro, so its arguments must not contain
            // parentheses themselves.
            const std::size_t close = text.find(')', i);
            const std::vector<std::string> args =
                SplitTopLevel(text.substr(i + macro.size(), close - i - macro.size()));
            if (words == 3) out += args[0] + " from " + args[1] + " to " + args[2];
            if (words == 2) out += args[0] + " at most " + args[1];
            if (words == 1) out += args[0] + " 1 (right) or 2 (left) in its low 8 bits";
            // Goes on behind the macro. The position may now equal the length of the text, which
            // compare still accepts, and the outer loop then ends.
            i = close + 1;
            matched = true;
        }
        if (!matched) out += text[i++];
    }
    return out;
}

// Builds the page of a command's form that sends without waiting. It shares the row's text, frame
// and check with WaitingPage, and the two pages refer to each other by name, so the Sync_ prefix
// has to be spelled alike in both.
Page SendingPage(const Row& row, const std::string& version) {
    const std::string name = "ORVOTech_QDRV_" + row.name;
    const std::string sync = "ORVOTech_QDRV_Sync_" + row.name;
    // ORVO_ANY in the table marks a command without an argument check. For it the page leaves out
    // the paragraph on checking and the ORVO_OUT_OF_RANGE entry.
    const bool checked = row.check != "ORVO_ANY";
    std::string t = Header(name, version, NameLine(row.doc) + " (sending form)");
    t += Synopsis(Signature("int", name, row.params), false);
    t += ".SH DESCRIPTION\n" + Roff(row.doc) + "\n.PP\n";
    if (!row.sectionNote.empty()) t += Roff(row.sectionNote) + "\n.PP\n";
    t += "Writes one 9-byte command frame to module nModuleId on COM port nPortNum and returns at once.\n";
    t += FrameDescription(row);
    t += ".PP\nThe module's reply is queued on the port until something takes it:\n.BR "
         "ORVOTech_QDRV_GetReply (3),\n"
         ".BR ORVOTech_QDRV_WaitAndGetReply (3)\nor the next waiting function on the port, whichever comes "
         "first.\n"
         "Replies are not paired with commands: whatever takes a reply takes the oldest one queued.\n"
         "To send and wait in one call use\n.BR " +
         sync + " (3).\n";
    if (checked)
        t += ".PP\nThe arguments are checked before anything is sent: " + Roff(CheckText(row.check)) + ".\n";
    t += ".SH RETURN VALUE\n";
    t += CodeEntry("ORVO_SUCCESS",
                   "The frame was handed to the port. This does not mean that a module carried it out.");
    t += ".SH ERRORS\n";
    t += CodeEntry("ORVO_NOT_OPEN",
                   "The port is not open, or the frame could not be written; nothing was sent.");
    if (checked)
        t += CodeEntry("ORVO_OUT_OF_RANGE",
                       "An argument is out of range; nothing was sent and nothing was taken.");
    // The example reuses result: a successful send is followed by the wait, whose result replaces
    // it, so the message and the exit code at the end cover both steps.
    std::string body =
        "    int value = 0;\n    int result;\n\n" + std::string(kExampleOpen) +
        "    result = " + ExampleCall(row, name, row.params) +
        ";\n    if (result == ORVO_SUCCESS) /* the reply, queued in the meantime */\n"
        "        result = ORVOTech_QDRV_WaitAndGetReply(port, &value);\n" +
        kExamplePrintResult +
        "    else\n        printf(\"value %d\\n\", value);\n    ORVOTech_QDRV_CloseComm(port);\n"
        "    return result == ORVO_SUCCESS ? 0 : 1;\n";
    t += Example(body);
    t += SeeAlso({sync, "ORVOTech_QDRV_WaitAndGetReply", "ORVOTech_QDRV_EmptyQueue"});
    return {name, t};
}

// The errors a waiting command can report, for WaitingPage. Sync_EnableTypeField is a function row
// with a list of its own in FunctionOutcomes, so a change to the common entries has to be made
// there as well.
std::string SyncErrors(bool checked) {
    std::string t =
        CodeEntry("ORVO_BAD_CHECKSUM",
                  "A reply was taken but its checksum is wrong; nRetValue is left as it was. The frame "
                  "stays readable through ORVOTech_QDRV_GetRecvPacket.");
    t += CodeEntry("ORVO_TIMEOUT", "No reply came within the time-out, also when the port is not open.");
    t += CodeEntry("ORVO_NOT_OPEN", "The frame could not be written.");
    if (checked)
        t += CodeEntry("ORVO_OUT_OF_RANGE",
                       "An argument is out of range; nothing was sent and nothing was taken.");
    // The wording of these refusals is taken from the header's list through CodeNamed, so it
    // agrees with the library page.
    for (const char* status :
         {"ORVO_STATUS_UNKNOWN_COMMAND", "ORVO_STATUS_BAD_TYPE", "ORVO_STATUS_BAD_VALUE"})
        t += CodeEntry(status,
                       std::string("The module refused the command: ") + CodeNamed(status).meaning + ".");
    return t;
}

// Builds the page of a command's form that sends and waits. The table lists the parameters of the
// sending form; the reply value is added here, and the extended list serves both the prototype and
// the example.
Page WaitingPage(const Row& row, const std::string& version) {
    const std::string name = "ORVOTech_QDRV_Sync_" + row.name;
    const std::string sending = "ORVOTech_QDRV_" + row.name;
    const bool checked = row.check != "ORVO_ANY";
    std::vector<Param> params = row.params;
    // Added last, after the row's own parameters. Being marked out, it becomes &nRetValue in the
    // example call, and the body below declares a variable of that name.
    params.push_back(Param{"int*", "nRetValue", true, "int"});
    std::string t = Header(name, version, NameLine(row.doc) + " and waits for the reply");
    t += Synopsis(Signature("int", name, params), true);
    t += ".SH DESCRIPTION\n" + Roff(row.doc) + "\n.PP\n";
    if (!row.sectionNote.empty()) t += Roff(row.sectionNote) + "\n.PP\n";
    t += "Writes the frame of\n.BR " + sending +
         " (3)\nto module nModuleId on COM port nPortNum and waits for one reply, up to the time-out set "
         "with\n"
         ".BR ORVOTech_QDRV_SetTimeout (3)\n(100 ms after the library is loaded).\n";
    t += FrameDescription(row);
    t += ".PP\nWhat comes back: the reply's value, written to nRetValue only when a reply with a correct "
         "checksum "
         "was taken, and the reply's status byte as the result. The wait takes the oldest reply queued on "
         "the port, "
         "which is not this command's when an earlier reply was left behind; call\n.BR "
         "ORVOTech_QDRV_EmptyQueue (3)\n"
         "first when that may be so.\n";
    if (checked)
        t += ".PP\nThe arguments are checked before anything is sent: " + Roff(CheckText(row.check)) + ".\n";
    t += ".SH RETURN VALUE\n";
    t += CodeEntry("ORVO_SUCCESS",
                   "The module answered with status 100 (or its type field is enabled, see "
                   "ORVOTech_QDRV_EnableTypeField); nRetValue holds the reply's value.");
    t += ".PP\nAny other status byte of the reply, 0 to 255, is passed on unchanged.\n";
    t += ".SH ERRORS\n" + SyncErrors(checked);
    std::string body =
        "    int nRetValue = 0;\n    int result;\n\n" + std::string(kExampleOpen) +
        "    result = " + ExampleCall(row, name, params) + ";\n" + kExamplePrintResult +
        "    else\n        printf(\"value %d\\n\", nRetValue);\n    ORVOTech_QDRV_CloseComm(port);\n"
        "    return result == ORVO_SUCCESS ? 0 : 1;\n";
    t += Example(body);
    t += SeeAlso({sending, "ORVOTech_QDRV_SetTimeout", "ORVOTech_QDRV_EmptyQueue"});
    return {name, t};
}

// What the functions with behaviour of their own return: the page's RETURN VALUE and ERRORS.
// A row in the table without an entry here stops the build.
struct Outcomes {
    // FunctionPage escapes this as one piece, so it must hold neither roff requests nor line
    // breaks that matter.
    std::string returns;                                      // prose, roff-escaped later
    // The first text must be a name from ORVO_RESULT_CODES, since CodeEntry looks it up and throws
    // for any other.
    std::vector<std::pair<std::string, std::string>> errors;  // result code name, when
    // Full function names with the prefix but without "(3)"; SeeAlso adds that and the library's
    // own page.
    std::vector<std::string> seeAlso;
};

// Return values and errors by table name, without the prefix. Wording shared by several functions
// is held in the constants at the top. An entry whose row has left the table is simply not looked
// up and causes no error, so it has to be removed by hand.
const std::map<std::string, Outcomes>& FunctionOutcomes() {
    const std::pair<std::string, std::string> notQueued{"ORVO_NO_REPLY",
                                                        "No reply is queued, or the port is not open."};
    const std::pair<std::string, std::string> badSum{
        "ORVO_BAD_CHECKSUM",
        "A reply was taken but its checksum is wrong; the out-parameters are left as they were and the frame "
        "stays "
        "readable through ORVOTech_QDRV_GetRecvPacket."};
    const std::pair<std::string, std::string> timeout{"ORVO_TIMEOUT", "No reply came within the time-out."};
    const std::string replyReturns =
        "ORVO_SUCCESS (100) when the reply carried status 100 (or the replying module's type field is "
        "enabled); any "
        "other status byte of the reply, 0 to 255, is passed on unchanged. The out-parameters are written "
        "only when "
        "a reply with a correct checksum was taken.";
    const std::string allStatus =
        "ORVO_SUCCESS (100) when every query was answered with status 100; else the result of the first "
        "query that "
        "was not, a status byte passed on unchanged among them.";
    const std::pair<std::string, std::string> nullRecord{"ORVO_OUT_OF_RANGE",
                                                         "A record pointer is null; nothing was sent."};
    const std::pair<std::string, std::string> notOpen{"ORVO_NOT_OPEN",
                                                      "The port is not open; nothing was sent."};
    // Built at the first call and kept, so each call returns the same map. FunctionPage relies on
    // this: it compares an iterator from one call with the end from another.
    static const std::map<std::string, Outcomes> outcomes = {
        {"OpenComm",
         {"1 when the port was opened, 0 when it was not (see DESCRIPTION).",
          {},
          {"ORVOTech_QDRV_CloseComm"}}},
        {"CloseComm", {"None.", {}, {"ORVOTech_QDRV_OpenComm"}}},
        {"IsPortOpen", {"1 when the port is open, else 0.", {}, {"ORVOTech_QDRV_OpenComm"}}},
        {"SetCurrentPort", {"1 when the port is open, else 0.", {}, {"ORVOTech_QDRV_IsPortOpen"}}},
        {"SetTimeout", {"None.", {}, {"ORVOTech_QDRV_WaitAndGetReply"}}},
        {"GetFirmwareVersion",
         {"The version text, ending at the first zero byte; an empty string when the port is not open or no "
          "reply "
          "came. The buffer belongs to the library and is reused by the next call.",
          {},
          {"ORVOTech_QDRV_IsModuleAlive"}}},
        {"GetNodeCount",
         {"The number of modules that answered, 0 when none did or the port is not open.",
          {},
          {"ORVOTech_QDRV_IsModuleAlive"}}},
        {"GetQueueCount",
         {"The number of replies queued and not taken yet.",
          {{"ORVO_NOT_OPEN", "The port is not open."}},
          {"ORVOTech_QDRV_EmptyQueue"}}},
        {"EmptyQueue", {"None.", {}, {"ORVOTech_QDRV_GetQueueCount"}}},
        {"GetReply", {replyReturns, {notQueued, badSum}, {"ORVOTech_QDRV_WaitAndGetReply"}}},
        {"GetReply3", {replyReturns, {notQueued, badSum}, {"ORVOTech_QDRV_GetReply"}}},
        {"GetReply4",
         {replyReturns, {notQueued, badSum}, {"ORVOTech_QDRV_GetReply", "ORVOTech_QDRV_EnableTypeField"}}},
        {"WaitAndGetReply",
         {replyReturns, {timeout, badSum}, {"ORVOTech_QDRV_GetReply", "ORVOTech_QDRV_SetTimeout"}}},
        {"WaitAndGetReply3", {replyReturns, {timeout, badSum}, {"ORVOTech_QDRV_WaitAndGetReply"}}},
        {"WaitAndGetReply4",
         {replyReturns,
          {timeout, badSum},
          {"ORVOTech_QDRV_WaitAndGetReply", "ORVOTech_QDRV_EnableTypeField"}}},
        {"GetSendPacket",
         {"A buffer of ORVO_PACKET_SIZE (10) bytes owned by the library: the 9-byte frame and a zero byte.",
          {},
          {"ORVOTech_QDRV_GetRecvPacket"}}},
        {"GetRecvPacket",
         {"A buffer of ORVO_PACKET_SIZE (10) bytes owned by the library: the 9-byte frame and a zero byte.",
          {},
          {"ORVOTech_QDRV_GetSendPacket"}}},
        {"EnableTypeField",
         {"ORVO_SUCCESS (100) when the frame was handed to the port.",
          {{"ORVO_NOT_OPEN",
            "The port is not open or the frame could not be written; the setting is stored all the same."}},
          {"ORVOTech_QDRV_Sync_EnableTypeField", "ORVOTech_QDRV_GetReply4"}}},
        {"Sync_EnableTypeField",
         {"ORVO_SUCCESS (100) when the module answered with status 100 (or its type field is now enabled); "
          "any other status byte of the reply is passed on unchanged.",
          {badSum,
           {"ORVO_TIMEOUT", "No reply came within the time-out, also when the port is not open."},
           {"ORVO_NOT_OPEN", "The frame could not be written."}},
          {"ORVOTech_QDRV_EnableTypeField", "ORVOTech_QDRV_WaitAndGetReply4"}}},
        {"GetAllStatus",
         {allStatus,
          {nullRecord,
           notOpen,
           {"ORVO_TIMEOUT", "A query got no reply within the time-out."},
           {"ORVO_BAD_CHECKSUM", "A query's reply had a wrong checksum."}},
          {"ORVOTech_QDRV_GetAllStatus2"}}},
        {"GetAllStatus2",
         {allStatus + " ORVO_SUCCESS also when no field was asked for.",
          {nullRecord,
           notOpen,
           {"ORVO_TIMEOUT", "A query got no reply within the time-out."},
           {"ORVO_BAD_CHECKSUM", "A query's reply had a wrong checksum."}},
          {"ORVOTech_QDRV_GetAllStatus"}}},
    };
    return outcomes;
}

// Writes the body of a function's example by what the function returns: nothing, a byte buffer,
// the outcome of opening, a count or state, or a result code. A new function whose number is not a
// result code has to join the list in counts, or its value would be reported as a failure.
std::string FunctionExampleBody(const Row& row, const std::string& name) {
    std::string body;
    const bool opens = row.name == "OpenComm";
    const std::string call = ExampleCall(row, name, row.params);
    if (row.result == "void") {
        body = opens ? "" : kExampleOpen;
        body += "    " + call + ";\n";
        // Closing is left out when the call shown is itself CloseComm.
        if (row.name != "CloseComm") body += "    ORVOTech_QDRV_CloseComm(port);\n";
        body += "    return 0;\n";
        return body;
    }
    body = ExampleDeclarations(row.params);
    // Compares with the spelling that SpellType leaves, in which ORVO_BYTE has already become
    // unsigned char.
    if (row.result == "unsigned char*") {
        body += std::string(kExampleOpen) + "    const unsigned char* bytes = " + call + ";\n";
        // The version is text ending in a zero byte and is printed as such; the packet buffers are
        // printed as ORVO_FRAME_SIZE hexadecimal bytes.
        if (row.name == "GetFirmwareVersion")
            body += "    printf(\"version \\\"%s\\\"\\n\", (const char*)bytes);\n";
        else
            body +=
                "    for (int i = 0; i < ORVO_FRAME_SIZE; ++i)\n        printf(\"%02X \", bytes[i]);\n    "
                "printf(\"\\n\");\n";
        return body + "    ORVOTech_QDRV_CloseComm(port);\n    return 0;\n";
    }
    if (opens) {
        // OpenComm is the call being shown, so this example declares port itself and leaves out
        // kExampleOpen, which would open the port a first time.
        return "    const int port = 3; /* on Linux the device in ORVO_COM3 */\n\n    if (" + call +
               " != 1) {\n        fprintf(stderr, \"COM%d did not open\\n\", port);\n        return 1;\n    "
               "}\n"
               "    ORVOTech_QDRV_CloseComm(port);\n    return 0;\n";
    }
    const bool counts = row.name == "IsPortOpen" || row.name == "SetCurrentPort" ||
                        row.name == "GetNodeCount" || row.name == "GetQueueCount";
    body += "    int result;\n\n" + std::string(kExampleOpen);
    // Follows the opening block because a statement is needed here, not a declaration; the
    // position asked for is the field the example prints at the end.
    for (const Param& p : row.params)
        if (p.name == "moReqField") body += "    request.nActualPos = 1; /* ask for the position only */\n";
    body += "    result = " + call + ";\n";
    if (counts) {
        body += "    printf(\"%d\\n\", result);\n    ORVOTech_QDRV_CloseComm(port);\n    return 0;\n";
        return body;
    }
    body += kExamplePrintResult;
    std::string printed;
    // Collects " name %d" for each out-parameter; substr(1) below drops the leading space, so
    // outputs nStatus and nValue give "nStatus %d nValue %d". The second loop adds the arguments
    // in the same order, cast to int to fit %d whatever the integer type.
    for (const Param& p : row.params)
        if (p.out) printed += std::string(" ") + p.name + " %d";
    if (!printed.empty()) {
        body += "    else\n        printf(\"" + printed.substr(1) + "\\n\"";
        for (const Param& p : row.params)
            if (p.out) body += ", (int)" + p.name;
        body += ");\n";
    }
    // The prefix covers GetAllStatus and GetAllStatus2, which deliver their values in the status
    // record. The else joins the if that ends kExamplePrintResult.
    if (row.name.rfind("GetAllStatus", 0) == 0)
        body += "    else\n        printf(\"position %d\\n\", (int)status.nActualPos);\n";
    body += "    ORVOTech_QDRV_CloseComm(port);\n    return result == ORVO_SUCCESS ? 0 : 1;\n";
    return body;
}

// Builds the page of a function with behaviour of its own: prototype and description come from the
// table row, return values and errors from FunctionOutcomes. A row without an entry there throws,
// before any page has been written.
Page FunctionPage(const Row& row, const std::string& version) {
    const std::string name = "ORVOTech_QDRV_" + row.name;
    const auto found = FunctionOutcomes().find(row.name);
    if (found == FunctionOutcomes().end()) throw std::runtime_error("no return values written for " + name);
    const Outcomes& outcomes = found->second;
    bool hasOut = false;
    for (const Param& p : row.params) hasOut = hasOut || p.out;
    std::string t = Header(name, version, NameLine(row.doc));
    t += Synopsis(Signature(row.result, name, row.params), hasOut);
    t += ".SH DESCRIPTION\n" + Roff(row.doc) + "\n";
    t += ".SH RETURN VALUE\n" + Roff(outcomes.returns) + "\n";
    t += ".SH ERRORS\n";
    if (outcomes.errors.empty()) t += "None: this function reports no result codes.\n";
    for (const auto& [code, when] : outcomes.errors) t += CodeEntry(code, when);
    t += Example(FunctionExampleBody(row, name));
    t += SeeAlso(outcomes.seeAlso);
    return {name, t};
}

// The parts of the header's opening comment that the library page reprints, as plain text with the
// lines of a paragraph joined by spaces. principles holds one string per bullet, without its dash.
struct HeaderText {
    std::string intro;
    std::vector<std::string> principles;
    std::string ports;
};

// The header's opening comment: its first paragraph, the Principles bullets and the ports note.
HeaderText ReadHeader(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    HeaderText text;
    // The part the current line belongs to. Blank lines do not change it, so a part runs on to the
    // next line that starts a new one.
    std::string line, part = "intro";
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        // The comment ends at a line holding nothing but the closing mark; nothing below it is
        // read.
        if (t == "*/") break;
        // The line that opens the comment is skipped with any text on it, so the introduction has
        // to begin on the line after.
        if (t.rfind("/*", 0) == 0) continue;
        if (t.rfind("*", 0) == 0) t = t.substr(1);
        const std::string body = Trim(t);
        if (body == "Principles") {
            part = "principles";
            continue;
        }
        if (body.rfind("Result codes", 0) == 0) {
            part = "codes";  // the codes come from ORVO_RESULT_CODES
            continue;
        }
        // Unlike the headings above, this line is kept, as it is the beginning of the note's first
        // sentence.
        if (body.rfind("Ports on", 0) == 0) part = "ports";
        if (body.empty()) continue;
        if (part == "intro") text.intro += (text.intro.empty() ? "" : " ") + body;
        if (part == "ports") text.ports += (text.ports.empty() ? "" : " ") + body;
        if (part == "principles") {
            // A line with a dash starts a new principle, and lines without one continue the last.
            // Text between the heading and the first dash has nothing to join and is dropped.
            if (body.rfind("- ", 0) == 0)
                text.principles.push_back(body.substr(2));
            else if (!text.principles.empty())
                text.principles.back() += " " + body;
        }
    }
    // An empty list means that the header's comment no longer has the expected form; the run stops
    // instead of writing a page without its principles.
    if (text.principles.empty()) throw std::runtime_error("no Principles in " + path);
    return text;
}

// Builds the page OrvoMotionApi(3): the header's comment, the result codes, the sizes and version
// of the included header, and the list of functions in table order. It writes its own title line
// and takes its summary from fixed text, not from Header.
Page LibraryPage(const HeaderText& header, const std::vector<Row>& rows, const std::string& version) {
    std::string t =
        ".TH OrvoMotionApi 3 \"\" \"OrvoMotionApi " + version + "\" \"OrvoMotionApi Manual\"\n.nh\n.ad l\n";
    t += ".SH NAME\nOrvoMotionApi \\- host library for stepper and servo drive modules on RS\\-485 lines\n";
    t += ".SH SYNOPSIS\n.nf\n.B #include <OrvoMotionApi.h>\n.PP\ncc program.c $(pkg\\-config \\-\\-cflags "
         "\\-\\-libs OrvoMotionApi)\n.fi\n";
    // The introduction may begin with a name and a colon; what follows the colon is set after
    // "OrvoMotionApi is a" and has to read on from there.
    const std::size_t colon = header.intro.find(": ");
    t += ".SH DESCRIPTION\nOrvoMotionApi is a " +
         Roff(colon == std::string::npos ? header.intro : header.intro.substr(colon + 2)) + "\n";
    // A principle that opens with a one-word heading ("Threads. ...", "fork(): ...") is a
    // subsection of its own; the others are the bullets of Principles.
    std::string bullets, sections;
    for (const std::string& p : header.principles) {
        // The heading ends at the first full stop or colon and must be one word followed by a
        // space: "fork(): the child ..." becomes the subsection "fork()" with the text "The child
        // ...", while a principle that starts with a sentence of several words stays a bullet.
        const std::size_t end = p.find_first_of(".:");
        const std::string head = end == std::string::npos ? "" : p.substr(0, end);
        const bool heading =
            !head.empty() && head.find(' ') == std::string::npos && end + 1 < p.size() && p[end + 1] == ' ';
        if (heading) {
            std::string text = p.substr(end + 2);
            text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
            sections += ".SS " + Roff(head) + "\n" + Roff(text) + "\n";
        } else {
            bullets += ".IP \\(bu 2\n" + Roff(p) + "\n";
        }
    }
    // The bullets go first whatever the order in the header, because a bullet after a .SS line
    // would appear under that subsection.
    t += ".SS Principles\n" + bullets + sections;
    if (!header.ports.empty()) t += ".SS Ports\n" + Roff(header.ports) + "\n";
    t += ".SH RESULT CODES\nThe functions that talk to modules return an int result code. The header names "
         "them "
         "(enum OrvoResultCode) and gives each one's meaning through the header-only\n.BR OrvoResultMeaning "
         "().\n";
    for (const Code& code : kCodes) t += CodeEntry(code.name, std::string(code.meaning) + ".");
    t += ".PP\nAny other status byte of a module's reply, 0 to 255, is passed on unchanged;\n.B "
         "OrvoResultMeaning\n"
         "returns a null pointer for it.\n";
    t += ".SH SIZES\n.TP\n.B ORVO_FRAME_SIZE (" + std::to_string(ORVO_FRAME_SIZE) +
         ")\nthe bytes of one command or reply frame\n.TP\n.B ORVO_PACKET_SIZE (" +
         std::to_string(ORVO_PACKET_SIZE) +
         ")\nthe buffers of ORVOTech_QDRV_GetSendPacket and ORVOTech_QDRV_GetRecvPacket: a frame and a zero "
         "byte\n";
    t += ".SH VERSION\nORVO_VERSION_MAJOR, ORVO_VERSION_MINOR, ORVO_VERSION_PATCH and ORVO_VERSION_STRING "
         "(\"" +
         std::string(ORVO_VERSION_STRING) + "\") give the version of the header.\n";
    t += ".SH FUNCTIONS\nEach function has a page of its own.\n";
    std::string section;
    for (const Row& row : rows) {
        // A heading is written when the section changes from one row to the next, so the rows of a
        // section have to stand together in the table. Rows before the first section get no
        // heading.
        if (row.section != section) {
            section = row.section;
            t += ".SS " + Roff(section) + "\n";
        }
        if (row.command) {
            // Both forms of a command share one description. .PD 0 takes away the space between
            // the two tags and the plain .PD brings it back for the entries after.
            t += ".TP\n.BR ORVOTech_QDRV_" + row.name + " (3),\n.PD 0\n.TP\n.BR ORVOTech_QDRV_Sync_" +
                 row.name + " (3)\n.PD\n" + Roff(NameLine(row.doc)) + "\n";
        } else {
            t += ".TP\n.BR ORVOTech_QDRV_" + row.name + " (3)\n" + Roff(NameLine(row.doc)) + "\n";
        }
    }
    t += ".SH SEE ALSO\n.BR orvoctl (1),\n.BR orvo\\-sim (1)\n";
    return {"OrvoMotionApi", t};
}

}  // namespace

// Reads both inputs and builds all the pages in memory before it changes the output folder, so a
// row that cannot be read or a missing entry leaves the earlier pages in place. Returns 0 on
// success, 1 on a reported failure and 2 for a wrong number of arguments.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: orvo-man-pages HEADER TABLE OUTDIR VERSION\n";
        return 2;
    }
    try {
        const HeaderText header = ReadHeader(argv[1]);
        const std::vector<Row> rows = ReadTable(argv[2]);
        const std::filesystem::path dir = std::filesystem::path(argv[3]) / "man3";
        const std::string version = argv[4];
        std::vector<Page> pages{LibraryPage(header, rows, version)};
        for (const Row& row : rows) {
            if (row.command) {
                // A command row yields two pages, the sending form and the waiting form; a
                // function row yields one.
                pages.push_back(SendingPage(row, version));
                pages.push_back(WaitingPage(row, version));
            } else {
                pages.push_back(FunctionPage(row, version));
            }
        }
        // Start from an empty folder, so that a row taken out of the table takes its page with it.
        std::filesystem::remove_all(dir);
        // Creates the missing parents as well, so OUTDIR itself need not exist. The removal before
        // it is no error when the folder is absent, but it takes everything in man3, so nothing
        // else should be kept there.
        std::filesystem::create_directories(dir);
        for (const Page& page : pages) {
            std::ofstream out(dir / (page.name + ".3"));
            out << page.text;
            if (!out) throw std::runtime_error("cannot write " + (dir / page.name).string());
        }
    } catch (const std::exception& error) {
        // Failures thrown by this code, by the filesystem calls and by the number conversion in
        // ExampleArgument all derive from std::exception and end here with one message and a
        // non-zero exit, which a build can act on.
        std::cerr << "orvo-man-pages: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
