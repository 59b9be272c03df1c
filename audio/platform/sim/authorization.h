#pragma once

// Scripting of the simulated capture authorization.
namespace cv::sim {

struct AuthorizationWorld {
    int status = 3;             // what captureAuthorizationStatus() says
    bool answer = true;         // what a request answers
    int statusAfterAnswer = 3;  // the status from the answer on
    int requests = 0;           // requests made so far
};

// The simulated authorization; the script's "auth" and "answer" lines (script.h) set it up in
// the test-only program.
AuthorizationWorld& authorization();

}  // namespace cv::sim
