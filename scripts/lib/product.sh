# shellcheck shell=bash
# Bash helpers shared by scripts/demo and the end-to-end test (tests/e2e): product trees in two
# versions, the update repository built by the release builder, the welcome pages, an
# installation laid out from a tree, and the check that an installation equals a release.
# Source it; it defines functions and constants only.

# The files in an installation that belong to the launcher and not to the product, the settings
# dialog's answer and the updater's lock file among them. The download cache is not one of them:
# a successful update removes it.
LAUNCHER_OWN_FILES=(Mosslark.exe Mosslark.mem.exe OrvaneClient.exe version.txt version.txt.new deletefile.list
    qconfig.ini auto_update_log.txt log.txt client_args.txt config/config.new.txt update.lock)

# The client's configuration as the product ships it: some of its keys, so that the settings
# dialog starts from the file's values. The resolution is the size of the session's Xvfb screen
# (session.sh), which the dialog's list offers.
PRODUCT_CONFIG=(GameEffectSet=1 ViewDistance=600 SoundVolume=0.8 ScreenWidth=1024 ScreenHeight=768)

# random_file PATH BYTES: incompressible content.
random_file() {
    mkdir -p "$(dirname "$1")"
    head -c "$2" /dev/urandom >"$1"
}

# text_file PATH LINE...: a text file, one argument per line.
text_file() {
    mkdir -p "$(dirname "$1")"
    printf '%s\n' "${@:2}" >"$1"
}

# make_product_trees OLD_DIR OLD_VERSION NEW_DIR NEW_VERSION BIG_BYTES
# Two versions of a small product: files in sub-folders, some unchanged, some changed, one
# removed and two added in the new version, and the client's "config/config.txt" (CR LF line
# ends, like the client's own), the same in both. With BIG_BYTES > 0 the new version also gains
# "assets/big.bin" of that many random bytes. No executables.
make_product_trees() {
    local old=$1 old_version=$2 new=$3 new_version=$4 big=$5
    rm -rf "$old" "$new"

    text_file "$old/readme.txt" "Mosslark $old_version" "A free 3D creation program."
    random_file "$old/data/terrain.dat" 65536
    random_file "$old/data/materials.dat" 20000
    random_file "$old/data/legacy.dat" 12345
    text_file "$old/docs/manual.txt" "Mosslark manual, release $old_version" "Chapter 1: the scene."
    text_file "$old/docs/tutorial/first-steps.txt" "Open a scene, add a camera, press play."
    mkdir -p "$old/config"
    printf '%s\r\n' "${PRODUCT_CONFIG[@]}" >"$old/config/config.txt"

    mkdir -p "$new"
    cp -a "$old/." "$new/"
    text_file "$new/readme.txt" "Mosslark $new_version" "A free 3D creation program." "Now with terrain sculpting."
    random_file "$new/data/terrain.dat" 70000
    rm -f "$new/data/legacy.dat"
    text_file "$new/docs/manual.txt" "Mosslark manual, release $new_version" "Chapter 1: the scene." \
        "Chapter 2: sculpting."
    text_file "$new/docs/whatsnew.txt" "$new_version: terrain sculpting, faster loading." \
        "Removed: data/legacy.dat."
    if [ "$big" -gt 0 ]; then
        random_file "$new/assets/big.bin" "$big"
    fi
}

# build_repository RELEASE_TOOL WWW OLD_VERSION OLD_DIR NEW_VERSION NEW_DIR [OPTION...]
# The old version as a full release, then the new one with a patch from the old and release
# notes (NEW_DIR.notes.html), which the launcher shows in its new-version prompt; the options
# (--sign-key KEY.pem, say) go to both runs.
build_repository() {
    local tool=$1 www=$2 old_version=$3 old=$4 new_version=$5 new=$6
    shift 6
    rm -rf "$www"
    mkdir -p "$www"
    cat >"$new.notes.html" <<HTML
<h4>What is new in $new_version</h4>
<ul>
<li>Faster previews of large scenes</li>
<li>A new renderer for soft shadows</li>
<li>更快的大场景预览，新的柔和阴影渲染器</li>
</ul>
HTML
    "$tool" --version "$old_version" --tree "$old" --out "$www" "$@" || return 1
    "$tool" --version "$new_version" --tree "$new" --previous "$old_version=$old" --out "$www" \
        --notes "$new.notes.html" "$@" || return 1
}

# url_path URL: the path of an address, without scheme, host and query.
url_path() {
    local rest=${1#*://}
    rest=/${rest#*/}
    printf '%s\n' "${rest%%\?*}"
}

# write_welcome_pages WWW EN_URL ZH_URL: the welcome pages the launcher asks for, with the
# wiki's relative "/twiki" links that the launcher makes absolute, and the web home page.
write_welcome_pages() {
    local www=$1 en zh
    en=$www$(url_path "$2")
    zh=$www$(url_path "$3")
    mkdir -p "$(dirname "$en")" "$(dirname "$zh")"
    cat >"$en" <<'HTML'
<h2>Welcome to Mosslark</h2>
<p>Mosslark is a free 3D creation program: model, animate and render your own films.</p>
<ul>
<li><a href="/twiki/bin/view/Main/ReleaseNotes">What is new in this release</a></li>
<li><a href="/twiki/bin/view/Main/GettingStarted">Getting started</a></li>
<li><a href="/twiki/bin/view/Main/Community">Community and forums</a></li>
</ul>
HTML
    cat >"$zh" <<'HTML'
<h2>欢迎使用 Mosslark</h2>
<p>Mosslark 是一款免费的三维创作软件：建模、动画、渲染你自己的影片。</p>
<ul>
<li><a href="/twiki/bin/view/Main/ReleaseNotesZh">本版本的新功能</a></li>
<li><a href="/twiki/bin/view/Main/GettingStartedZh">入门指南</a></li>
</ul>
HTML
    local page
    for page in ReleaseNotes GettingStarted Community ReleaseNotesZh GettingStartedZh; do
        text_file "$(dirname "$en")/$page" "<h2>$page</h2><p>This page is part of the local demo wiki.</p>"
    done
    text_file "$www/index.html" "<html><body><h1>Mosslark</h1><p>The local demo web home.</p></body></html>"
}

# layout_install INSTALL LAUNCHER CLIENT VERSION TREE: an installation of VERSION made of the
# files of TREE, the launcher "Mosslark.exe", the client "OrvaneClient.exe" and "version.txt".
layout_install() {
    local install=$1 launcher=$2 client=$3 version=$4 tree=$5
    rm -rf "$install"
    mkdir -p "$install"
    cp -a "$tree/." "$install/"
    cp "$launcher" "$install/Mosslark.exe"
    cp "$client" "$install/OrvaneClient.exe"
    printf 'ver=%s' "$version" >"$install/version.txt"
}

# installed_version INSTALL: the version that "version.txt" records.
installed_version() {
    local text
    text=$(cat "$1/version.txt" 2>/dev/null) || return 1
    printf '%s\n' "${text#ver=}"
}

# product_entries DIR: the files and folders under DIR ("f path" / "d path"), sorted, without
# the launcher's own files (paths from DIR).
product_entries() {
    local dir=$1 skip=() name
    for name in "${LAUNCHER_OWN_FILES[@]}"; do
        skip+=(! -path "./$name")
    done
    (cd "$dir" && find . -mindepth 1 "${skip[@]}" -printf '%y %P\n' | LC_ALL=C sort)
}

# compare_install INSTALL TREE: true when the installation holds exactly the tree's files with
# the same contents, apart from the launcher's own files; prints each difference.
compare_install() {
    local install=$1 tree=$2 differences=0 kind path
    local listing_install listing_tree
    listing_install=$(product_entries "$install")
    listing_tree=$(product_entries "$tree")
    if [ "$listing_install" != "$listing_tree" ]; then
        diff <(printf '%s\n' "$listing_tree") <(printf '%s\n' "$listing_install") |
            sed -n 's/^< /  missing from the installation: /p; s/^> /  not in the release: /p'
        differences=1
    fi
    while read -r kind path; do
        [ "$kind" = f ] || continue
        if [ -f "$install/$path" ] && ! cmp -s "$install/$path" "$tree/$path"; then
            echo "  different content: $path"
            differences=1
        fi
    done <<<"$listing_tree"
    return $differences
}
