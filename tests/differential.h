// The differential run: with KIVWEB_TEST_DIFFERENTIAL=1 in the test
// program's environment, every CGI request a test sends to kivweb through
// RunProgram is also sent, from the same board files, to one long-lived
// FastCGI backend of that board, now and then after another caller's
// request; the response bytes and the board files afterwards must be the
// same as the CGI program's. What differs between two CGI runs of the same
// request (dates, random secrets) is not compared. The test itself sees the
// CGI program's result and board.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"

namespace kivtest {

// True when the request was run (result set); false when RunProgram runs
// it as usual.
bool RunDifferential(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, const std::string& workDir, ChildResult& result);

// The run as RunProgram does it without the differential.
ChildResult RunProgramOnce(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& input,
                           const std::string& workDir);

}  // namespace kivtest
