// The settings dialog: its form, the resolution list from the display's modes, the descriptions
// of the focused control, and the controls' round trip through the configuration file.

#include "settings/ConfigWnd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Orvane {

namespace {

// The description keys, in the order of the nine input controls: resolution, graphics detail,
// anti-aliasing, texture size, language, view distance, volume, full screen, invert mouse.
const char* const kDescriptionKeys[] = {
    QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 1"), QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 2"),
    QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 3"), QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 4"),
    QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 5"), QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 6"),
    QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 7"), QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 8"),
    QT_TRANSLATE_NOOP("Orvane::ConfigWnd", "Description 9"),
};

// The aspect tag of a resolution label: the first ratio within 0.1 of width / height (taken in
// single precision, compared in double), with its two leading spaces; none when no ratio is near.
const char* aspectTag(int width, int height)
{
    const double ratio = static_cast<float>(width) / static_cast<float>(height);
    if (std::fabs(ratio - 1.333) < 0.1)
        return "  (4:3)";
    if (std::fabs(ratio - 1.6) < 0.1)
        return "  (16:10)";
    if (std::fabs(ratio - 1.777) < 0.1)
        return "  (16:9)";
    return "";
}

// The least a list box or slider beside its caption may be given before the dialog widens.
constexpr int kNarrowestControl = 100;

QComboBox* makeList(const QStringList& items)
{
    auto* box = new QComboBox;
    box->addItems(items);
    return box;
}

QSlider* makeSlider()
{
    return new QSlider(Qt::Horizontal);
}

} // namespace

ConfigWnd::ConfigWnd(QWidget* parent) : ConfigWnd(parent, &Platform::displayModes) {}

ConfigWnd::ConfigWnd(QWidget* parent, ModeSource modes) : QDialog(parent), modeSource(std::move(modes))
{
    setWindowTitle(tr("Game Setting"));
    setFixedSize(400, 410);
    buildForm();

    ConfigMap map;
    readConfigFile(map);
    applyConfig(map);
}

ConfigWnd::~ConfigWnd() = default;

void ConfigWnd::buildForm()
{
    auto* layout = new QVBoxLayout(this);
    std::vector<QLabel*> captions;
    // One row: a caption of 80 x 25 and its control(s).
    const auto addRow = [&](const QString& caption, std::initializer_list<QWidget*> controls) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(caption);
        captions.push_back(label);
        row->addWidget(label);
        for (QWidget* control : controls)
            row->addWidget(control);
        layout->addLayout(row);
    };

    resolutionBox = new QComboBox;
    addRow(tr("Resolution"), {resolutionBox});
    fillResolutions();
    graphicsDetailBox = makeList({tr("Very High"), tr("High"), tr("Medium"), tr("low")});
    addRow(tr("Graphics Detail"), {graphicsDetailBox});
    antiAliasingBox = makeList({tr("Off"), tr("MSAA 2x"), tr("MSAA 4x")});
    addRow(tr("Anti-Aliasing"), {antiAliasingBox});
    textureSizeBox = makeList({tr("Standard"), tr("Small")});
    addRow(tr("Texture Size"), {textureSizeBox});
    languageBox = makeList({tr("English")});
    addRow(tr("language"), {languageBox});
    viewDistanceSlider = makeSlider();
    viewDistanceLabel = new QLabel;
    addRow(tr("View Distance"), {viewDistanceSlider, viewDistanceLabel});
    volumeSlider = makeSlider();
    volumeLabel = new QLabel;
    addRow(tr("Volume"), {volumeSlider, volumeLabel});

    // The captions are 80 x 25. Where the interface font needs more room for the longest caption,
    // every caption widens alike, so that none is cut and the controls stay aligned.
    int captionWidth = 80;
    for (QLabel* caption : captions)
        captionWidth = std::max(captionWidth, caption->fontMetrics().horizontalAdvance(caption->text()) + 2);
    for (QLabel* caption : captions)
        caption->setFixedSize(captionWidth, 25);

    fullscreenBox = new QCheckBox(tr("Fullscreen"));
    layout->addWidget(fullscreenBox);
    invertMouseBox = new QCheckBox(tr("Invert Mouse"));
    layout->addWidget(invertMouseBox);
    auto* descriptionGroup = new QGroupBox(tr("Description"));
    auto* descriptionLayout = new QHBoxLayout(descriptionGroup);
    descriptionLabel = new QLabel;
    // A Chinese description is wider than the panel: it wraps instead of being cut.
    descriptionLabel->setWordWrap(true);
    descriptionLayout->addWidget(descriptionLabel);
    layout->addWidget(descriptionGroup);

    auto* buttonRow = new QHBoxLayout;
    auto* resetButton = new QPushButton(tr("Reset"));
    buttonRow->addWidget(resetButton);
    buttonRow->addItem(new QSpacerItem(120, 30, QSizePolicy::Minimum, QSizePolicy::Minimum));
    auto* okButton = new QPushButton(tr("OK"));
    buttonRow->addWidget(okButton);
    auto* cancelButton = new QPushButton(tr("Cancel"));
    buttonRow->addWidget(cancelButton);
    layout->addLayout(buttonRow);

    for (QWidget* control :
         std::initializer_list<QWidget*>{resolutionBox, graphicsDetailBox, antiAliasingBox, textureSizeBox, languageBox,
                                         viewDistanceSlider, volumeSlider, fullscreenBox, invertMouseBox})
        control->installEventFilter(this);

    // Each range before its connection, the starting values only after every connection: a
    // slider that starts where its range puts it (view distance 100, volume 0) sends no change,
    // so its value label stays empty until it moves.
    viewDistanceSlider->setRange(minViewDistance, maxViewDistance);
    connect(viewDistanceSlider, &QSlider::valueChanged, this, &ConfigWnd::valueChanged_viewDist);
    volumeSlider->setRange(0, 100);
    connect(volumeSlider, &QSlider::valueChanged, this, &ConfigWnd::valueChanged_volume);
    connect(resetButton, &QPushButton::clicked, this, &ConfigWnd::onReset);
    connect(okButton, &QPushButton::clicked, this, &ConfigWnd::onConfirm);
    connect(cancelButton, &QPushButton::clicked, this, &ConfigWnd::onCancel);

    fitToFont(layout, captionWidth);
}

// The dialog is 400 x 410. Where the interface font needs more height than that for every row
// and the longest description (which wraps), the dialog grows to it, rather than squeezing the
// description panel until its text is cut. It keeps its width: only a caption that leaves no room
// for its control beside it widens the dialog, just enough for both.
void ConfigWnd::fitToFont(QLayout* layout, int captionWidth)
{
    int left = 0;
    int right = 0;
    layout->getContentsMargins(&left, nullptr, &right, nullptr);
    const int spacing = std::max(0, style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
    const int captionRow = left + captionWidth + spacing + kNarrowestControl + right;
    const int fixedWidth = std::max(width(), captionRow);
    int needed = height();
    for (const char* key : kDescriptionKeys) {
        descriptionLabel->setText(tr(key));
        layout->invalidate();
        needed = std::max(needed, layout->totalHeightForWidth(fixedWidth));
    }
    descriptionLabel->clear();
    setFixedSize(fixedWidth, needed);
}

void ConfigWnd::fillResolutions()
{
    resolutions.clear();
    for (const Platform::DisplayMode& mode : modeSource ? modeSource() : std::vector<Platform::DisplayMode>()) {
        if (mode.width < 800 || mode.bitsPerPixel != 32 || mode.refreshHz != 60)
            continue;
        const bool listed = std::any_of(resolutions.begin(), resolutions.end(), [&](const ResolutionEntry& entry) {
            return entry.width == mode.width && entry.height == mode.height;
        });
        if (listed)
            continue;
        ResolutionEntry entry;
        entry.width = mode.width;
        entry.height = mode.height;
        entry.label =
            std::to_string(mode.width) + " x " + std::to_string(mode.height) + aspectTag(mode.width, mode.height);
        resolutions.push_back(entry);
    }
    // Widest first; modes of one width stay in the order the system reported them.
    std::stable_sort(resolutions.begin(), resolutions.end(),
                     [](const ResolutionEntry& a, const ResolutionEntry& b) { return a.width > b.width; });
    for (const ResolutionEntry& entry : resolutions)
        resolutionBox->addItem(tr(entry.label.c_str())); // like every list item; no catalog names one
    selectDefaultResolution();
}

bool ConfigWnd::selectResolution(int width, int height)
{
    for (std::size_t i = 0; i < resolutions.size(); ++i) {
        if (resolutions[i].width == width && resolutions[i].height == height) {
            resolutionBox->setCurrentIndex(static_cast<int>(i));
            return true;
        }
    }
    return false;
}

void ConfigWnd::selectDefaultResolution()
{
    if (!selectResolution(defaultWidth, defaultHeight))
        resolutionBox->setCurrentIndex(0); // selects nothing on an empty list
}

void ConfigWnd::readConfigFile(ConfigMap& map)
{
    ConfigFile::read(map);
}

void ConfigWnd::applyConfig(const ConfigMap& map)
{
    // The boxes keep their state unless the file says exactly "true".
    ConfigControls controls;
    controls.fullscreen = fullscreenBox->isChecked();
    controls.invertMouse = invertMouseBox->isChecked();
    ConfigFile::applyConfigMap(map, controls);

    if (!selectResolution(controls.width, controls.height))
        selectDefaultResolution();
    graphicsDetailBox->setCurrentIndex(controls.graphicsDetailIndex);
    antiAliasingBox->setCurrentIndex(controls.antiAliasingIndex);
    textureSizeBox->setCurrentIndex(controls.textureSizeIndex);
    languageBox->setCurrentIndex(controls.languageIndex);
    viewDistanceSlider->setValue(controls.viewDistance);
    volumeSlider->setValue(controls.volume);
    fullscreenBox->setChecked(controls.fullscreen);
    invertMouseBox->setChecked(controls.invertMouse);
}

void ConfigWnd::writeConfigFile()
{
    ConfigControls controls;
    const int selected = resolutionBox->currentIndex();
    if (selected >= 0 && selected < static_cast<int>(resolutions.size())) {
        controls.width = resolutions[selected].width;
        controls.height = resolutions[selected].height;
    } else {
        controls.width = defaultWidth;
        controls.height = defaultHeight;
    }
    controls.graphicsDetailIndex = graphicsDetailBox->currentIndex();
    controls.antiAliasingIndex = antiAliasingBox->currentIndex();
    controls.textureSizeIndex = textureSizeBox->currentIndex();
    controls.languageIndex = languageBox->currentIndex();
    controls.viewDistance = viewDistanceSlider->value();
    controls.volume = volumeSlider->value();
    controls.fullscreen = fullscreenBox->isChecked();
    controls.invertMouse = invertMouseBox->isChecked();
    // Nothing is reported when the file cannot be written; the dialog closes all the same.
    ConfigFile::write(controls);
}

void ConfigWnd::valueChanged_viewDist(int value)
{
    viewDistanceLabel->setText(QString::asprintf("%dm", value));
}

void ConfigWnd::valueChanged_volume(int value)
{
    volumeLabel->setText(QString::asprintf("%d%%", value));
}

bool ConfigWnd::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) {
        const QObject* controls[] = {resolutionBox,  graphicsDetailBox, antiAliasingBox,
                                     textureSizeBox, languageBox,       viewDistanceSlider,
                                     volumeSlider,   fullscreenBox,     invertMouseBox};
        for (std::size_t i = 0; i < std::size(controls); ++i) {
            if (watched == controls[i])
                descriptionLabel->setText(tr(kDescriptionKeys[i]));
        }
    }
    return false;
}

void ConfigWnd::onReset()
{
    selectDefaultResolution();
    graphicsDetailBox->setCurrentIndex(defaultGraphicsDetail);
    antiAliasingBox->setCurrentIndex(defaultAntiAliasing);
    textureSizeBox->setCurrentIndex(defaultTextureSize);
    languageBox->setCurrentIndex(defaultLanguage);
    viewDistanceSlider->setValue(defaultViewDistance);
    volumeSlider->setValue(defaultVolume * 100);
    fullscreenBox->setChecked(false);
    invertMouseBox->setChecked(false);
    descriptionLabel->clear();
}

void ConfigWnd::onConfirm()
{
    writeConfigFile();
    close();
}

void ConfigWnd::onCancel()
{
    close();
}

} // namespace Orvane
