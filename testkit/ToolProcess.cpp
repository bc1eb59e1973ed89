/*
 * Runs one program as a child process and gathers its exit code and both output streams. The
 * constructors turn their arguments into ChildOptions through ToolOptions and leave the process
 * work to m_child. A caller may pump output and send signals while the program runs, then calls
 * Finish for the result; RunTool does it all in one call.
 */
#include "ToolProcess.h"

namespace orvotest {

namespace {

ChildOptions ToolOptions(const std::string& program, const std::vector<std::string>& args,
                         bool stderrTerminal, bool ownGroup, const std::vector<std::string>& launcher) {
    ChildOptions options;
    // The launcher's words come first: {"runuser", "--"} with program "x" and argument "a" runs
    // "runuser -- x a". With an empty launcher the program itself is argv[0].
    options.argv = launcher;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.in = ChildOptions::Stream::Null;
    options.err = stderrTerminal ? ChildOptions::Stream::Terminal : ChildOptions::Stream::Pipe;
    options.ownGroup = ownGroup;
    return options;
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, bool stderrTerminal, bool ownGroup,
                         const std::vector<std::string>& launcher)
    : ToolProcess(ORVOCTL_PATH, args, stderrTerminal, ownGroup, launcher) {}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         bool stderrTerminal, bool ownGroup, const std::vector<std::string>& launcher)
    : m_child(ToolOptions(program, args, stderrTerminal, ownGroup, launcher)) {}

// A tool still running when its test ends is killed at once, not given time to finish.
ToolProcess::~ToolProcess() {
    m_child.Kill();
}

ToolResult ToolProcess::Finish(std::chrono::milliseconds deadline) {
    // One end time covers both the wait and the draining below, so a slow exit leaves less time
    // for leftover output.
    const auto end = std::chrono::steady_clock::now() + deadline;
    const bool ended = m_child.Wait(deadline).has_value();
    if (!ended) m_child.Kill();
    // What the tool wrote before it ended is in the pipes now, unless something it started still
    // holds them: the deadline bounds that too.
    while (!m_child.OutputEnded() && std::chrono::steady_clock::now() < end) m_child.Pump(100);
    ToolResult result;
    // A killed tool reports -1 here, whatever status the kill left behind.
    result.exitCode = ended ? m_child.ExitCode() : -1;
    result.out = m_child.Out();
    result.err = m_child.Err();
    return result;
}

ToolResult RunTool(const std::vector<std::string>& args) {
    ToolProcess tool(args);
    return tool.Finish();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Stepping past the newline means "a\n" gives one line, not a second empty one, while
        // "a\n\nb" keeps its empty middle line.
        start = end + 1;
    }
    return lines;
}

}  // namespace orvotest
