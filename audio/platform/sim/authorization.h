#pragma once

// Scripting of the simulated capture authorization.
namespace cv::sim {

struct AuthorizationWorld {
    int status = 3;             // what captureAuthorizationStatus() says
    bool answer = true;         // what a request answers
    int statusAfterAnswer = 3;  // the status from the answer on
    int requests = 0;           // requests made so far
};

// The simulated authorization; script lines "auth STATUS" and
// "answer granted|refused [STATUS_AFTER]" set it up in the test-only program.
AuthorizationWorld& authorization();

}  // namespace cv::sim
