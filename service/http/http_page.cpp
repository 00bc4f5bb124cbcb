/*
 * Looks a request path up among the files compiled in as Qt resources and hands back the bytes
 * with a Content-Type chosen by the name's suffix. The path is first reduced to a bare file name,
 * so that a lookup stays in one flat folder.
 */
#include "service/http/http_page.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

// The page's files are compiled into the library; a static library needs them named.
static void initPage()
{
    Q_INIT_RESOURCE(page);
    Q_INIT_RESOURCE(icon);
}

namespace HttpPage {

namespace {

const char* typeOf(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace

std::optional<File> find(std::string_view path)
{
    // A static local is initialised once, so the resources are registered at the first lookup and
    // not again.
    static const bool loaded = (initPage(), true);
    (void)loaded;
    if (!path.starts_with('/'))
        return std::nullopt;
    // Browsers ask for /favicon.ico of any page; the program's icon answers, as a PNG.
    if (path == "/favicon.ico")
        path = "/favicon.png";
    const QString name = path == "/"
                             ? QStringLiteral("index.html")
                             : QString::fromUtf8(path.data() + 1, static_cast<qsizetype>(path.size() - 1));
    const bool plain =
        !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.'));
    QFile file(QStringLiteral(":/page/") + name);
    // A name such as "../x" or "a/b.js" stops at plain, before the file system is asked; isFile
    // turns away a folder.
    if (!plain || !QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return File{file.readAll(), typeOf(name)};
}

}  // namespace HttpPage
