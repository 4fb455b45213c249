#pragma once

// Descriptive texts of this library build, built once and kept until exit.
const char* qvBuildInfo();
const char* qvVersion();
