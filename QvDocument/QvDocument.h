#pragma once

// Read documents: the records every reader fills, their JSON form and renderings, and the one
// entry that picks a reader by the file's extension.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvResult.h"

#include <json/json.h>

#include <array>
#include <string>
#include <vector>

struct QvDocTable
{
    std::vector<std::vector<std::string>> rows;

    bool isEmpty() const { return rows.empty(); }
    int rowCount() const { return static_cast<int>(rows.size()); }
    // A pipe table with row 0 as header; cells are never padded.
    std::string toMarkdown() const;
};

struct QvDocBlock
{
    enum Type : int { Text = 0, Image = 1, Table = 2 };

    Type type = Text;
    std::string text;
    std::string style;
    int level = 0;
    std::array<double, 4> bbox{};
    int imageIndex = -1;
    QvDocTable table;

    // A box counts when its third or fourth value is above 0.
    bool hasBox() const { return bbox[2] > 0 || bbox[3] > 0; }
};

struct QvDocImage
{
    std::string name;
    std::string ext;
    QvByteArray data;
};

struct QvDocSection
{
    std::string name;
    std::vector<QvDocBlock> blocks;
};

struct QvDocResult
{
    std::string format;
    std::string title;
    std::vector<QvDocSection> sections;
    std::vector<QvDocImage> images;

    bool isEmpty() const { return blockCount() == 0; }
    int blockCount() const;
    Json::Value toJson(bool includeImageData) const;
    // Never fails. With an imageDir, an image "path" is read only when it resolves inside that
    // directory, so an outside program's JSON cannot make the caller read files elsewhere.
    static QvResult<QvDocResult> fromJson(const Json::Value& value, const std::string& imageDir = {});
    std::string text() const;
    std::string markdown() const;
};

class QvDocument
{
public:
    enum Format : int { Unsupported = 0, Docx = 1, Xlsx = 2, Pdf = 3 };

    static Format formatOfFile(const std::string& path);
    static QvResult<QvDocResult> open(const std::string& path, Format format);
    static QvResult<QvDocResult> open(const std::string& path);
    // The text open(path).value().text() gives, read without the records when the format allows:
    // a workbook's rows go to the text as they are read and are not kept.
    static QvResult<std::string> readText(const std::string& path);
    static std::vector<std::string> supportedFormats();
};

QvResult<QvDocResult> qvReadDocx(const std::string& path);
QvResult<QvDocResult> qvReadXlsx(const std::string& path);
// The text of qvReadXlsx(path).value().text(), written row by row.
QvResult<std::string> qvReadXlsxText(const std::string& path);
// Runs the pdf backend program (QVDOC_PDF_CLI, else qvpdf beside the program, else on PATH).
QvResult<QvDocResult> qvReadPdf(const std::string& path);
