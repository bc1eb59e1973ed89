// The library exports exactly the names of its function table, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

#define ORVO_COMMAND(op, ...) "ORVOTech_QDRV_" #op, "ORVOTech_QDRV_Sync_" #op,
#define ORVO_FUNCTION(result, name, params) "ORVOTech_QDRV_" #name,
const char* const kTableNames[] = {
#include "OrvoMotionTable.h"
};
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

// The count the rows give, apart from the names: two forms of each command, one of each function.
#define ORVO_COMMAND(op, ...) 2 +
#define ORVO_FUNCTION(result, name, params) 1 +
constexpr std::size_t kTableCount =
#include "OrvoMotionTable.h"
    0;
#undef ORVO_COMMAND
#undef ORVO_FUNCTION

std::set<std::string> ExportedNames() {
    std::set<std::string> names;
    FILE* nm = popen("nm -D --defined-only '" ORVO_LIBRARY_PATH "'", "r");
    if (!nm) return names;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char addr[64], kind[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
    }
    pclose(nm);
    return names;
}

TEST(Exports, ExactlyTheTableNames) {
    const std::set<std::string> table(std::begin(kTableNames), std::end(kTableNames));
    EXPECT_EQ(table.size(), std::size(kTableNames)) << "a name appears twice in the table";
    EXPECT_EQ(table.size(), kTableCount);
    EXPECT_EQ(ExportedNames(), table);

    std::set<std::string> listed;
    std::ifstream list(ORVO_EXPORT_LIST);
    for (std::string name; std::getline(list, name);)
        if (!name.empty()) listed.insert(name);
    EXPECT_EQ(listed, table) << "the generated export list drifted from the table";
}

}  // namespace
