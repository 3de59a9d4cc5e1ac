// Draws the skin's vector images as the PNGs the skin archive carries: every IMAGE.svg as
// OUT_DIR/IMAGE.png at its own size and OUT_DIR/IMAGE@2x.png at twice that, for screens above
// 100 %. Runs on the build host, so the windows themselves need no SVG renderer.
//   pelorin-skin-images OUT_DIR IMAGE.svg...
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR IMAGE.svg...\n", argv[0]);
    return 2;
  }
  // Text in an image is drawn with the host's fonts; no display is needed for that.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const QString path = QString::fromLocal8Bit(argv[i]);
    QSvgRenderer renderer(path);
    const QSize size = renderer.defaultSize();
    if (!renderer.isValid() || size.isEmpty()) {
      std::fprintf(stderr, "%s: not a drawable SVG image\n", argv[i]);
      return 1;
    }
    for (int scale : {1, 2}) {
      QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      renderer.render(&painter);
      painter.end();
      const QString name =
          QFileInfo(path).completeBaseName() + (scale == 1 ? ".png" : "@2x.png");
      if (!image.save(out.filePath(name), "png")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out.filePath(name)));
        return 1;
      }
    }
  }
  return 0;
}
