// The program's own skin on a stage: the build's artwork and skins linked into the stage's program
// folder and the skin "default" loaded, as the program starts; the skin the other tests see is put
// back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "ui/skin.h"

namespace uidesktop {

class ProgramSkin {
public:
    ProgramSkin() : saved_(g_skin) {}
    ~ProgramSkin() { g_skin = saved_; }
    ProgramSkin(const ProgramSkin&) = delete;
    ProgramSkin& operator=(const ProgramSkin&) = delete;

    // Loads it for the program folder (GetAppDir, the stage's); true once loaded.
    bool Load() {
        namespace fs = std::filesystem;
        const fs::path folder = WideToUtf8(GetAppDir());
        for (const char* part : {"res", "skins"})
            fs::create_directory_symlink(fs::path(ZORVANE_BUILD_DIR) / part, folder / part);
        SetSkinRoot((GetAppDir() + L"/skins").c_str());
        return LoadSkin(L"default") == 1;
    }

private:
    SkinState saved_;
};

}  // namespace uidesktop
