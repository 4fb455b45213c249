#pragma once

// Forgiving comma-separated text: blank and "#" lines skipped, fields trimmed, rows of any length.

#include "QvCore/QvResult.h"

#include <string>
#include <vector>

using QvCsvRows = std::vector<std::vector<std::string>>;

QvCsvRows qvParseCsv(const std::string& text);
QvResult<QvCsvRows> qvReadCsv(const std::string& path);
