# The Windows ZIP's program on a real Windows desktop, driven through UI Automation
# (System.Windows.Automation) as a user drives it. It runs only on Windows, in Windows
# PowerShell 5.1, whose .NET Framework holds UI Automation; the windows job of
# .github/workflows/windows-zip.yml runs it on the unzipped ZIP. Under wine,
# scripts/windows-gui-check.sh checks the same program.
#
#   windows-ui-check.ps1 -App FOLDER
#     Starts FOLDER\kestrova.exe. A window titled exactly "Kestrova" must appear within 60 s and
#     stay the only window of the process: an error box of the program fails the check, and a
#     program held by Windows' missing-DLL box never shows the window. Then the window is
#     closed as a user closes it (CloseMainWindow), and the program must end within 10 s with
#     exit code 0.
#   windows-ui-check.ps1 -App FOLDER -Photos DIR -Reference DIR
#     The same with one conversion in between: the photos of DIR\jpeg and DIR\heic (those the
#     workflow's benchmark step takes), copied into one folder, are selected with "Select
#     Photos..." (the folder, then their names typed into the file dialog's name box), "Resize
#     Photos" is pressed, the "Done" box is read and closed with OK, and every copy must have the
#     SHA-256 of the Linux build's copy of that photo in DIR (Reference), which is named as the
#     program names it.
# Every failure says in which step it happened. Leaves its photos and their copies in
# .\ui-check, and ends the program if it is still running.
param(
    [Parameter(Mandatory = $true)] [string] $App,
    [string] $Photos,
    [string] $Reference
)
Set-StrictMode -Version 2
$ErrorActionPreference = 'Stop'

Add-Type -AssemblyName UIAutomationClient, UIAutomationTypes
Add-Type -TypeDefinition @'
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

// The visible top-level windows of a process, owned ones (dialogs, message boxes) included.
public static class KestrovaTopWindows {
    public class Window { public IntPtr Handle; public string Title; }
    delegate bool EnumProc(IntPtr hwnd, IntPtr data);
    [DllImport("user32.dll")] static extern bool EnumWindows(EnumProc proc, IntPtr data);
    [DllImport("user32.dll")] static extern bool IsWindowVisible(IntPtr hwnd);
    [DllImport("user32.dll")] static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint pid);
    [DllImport("user32.dll", CharSet = CharSet.Unicode)]
    static extern int GetWindowText(IntPtr hwnd, StringBuilder text, int size);

    public static Window[] Of(int pid) {
        var found = new List<Window>();
        EnumWindows((hwnd, data) => {
            uint owner;
            GetWindowThreadProcessId(hwnd, out owner);
            if (owner == (uint)pid && IsWindowVisible(hwnd)) {
                var title = new StringBuilder(512);
                GetWindowText(hwnd, title, title.Capacity);
                found.Add(new Window { Handle = hwnd, Title = title.ToString() });
            }
            return true;
        }, IntPtr.Zero);
        return found.ToArray();
    }
}
'@

$script:step = 'start'
$program = $null

function Fail([string] $why) { throw "windows-ui-check, step '$($script:step)': $why" }

# Runs $probe every 250 ms until it returns something, for at most $seconds; returns that, or
# $null when the time is up.
function Wait-For([double] $seconds, [scriptblock] $probe) {
    $deadline = [DateTime]::UtcNow.AddSeconds($seconds)
    while ($true) {
        $found = & $probe
        if ($found) { return $found }
        if ([DateTime]::UtcNow -ge $deadline) { return $null }
        Start-Sleep -Milliseconds 250
    }
}

function Get-ProgramWindows { @([KestrovaTopWindows]::Of($program.Id)) }
function Get-WindowTitles {
    $titles = @(Get-ProgramWindows | ForEach-Object { '"' + $_.Title + '"' })
    if ($titles.Count -eq 0) { return 'none' }
    return $titles -join ', '
}
function Find-Window([string] $title) {
    Get-ProgramWindows | Where-Object { $_.Title -ceq $title } | Select-Object -First 1
}
function Assert-Running {
    if ($program.HasExited) { Fail "kestrova.exe has ended, exit code $($program.ExitCode)" }
}

# The main window, alone: nothing else of the process on the screen.
function Assert-Alone($main) {
    Assert-Running
    $others = @(Get-ProgramWindows | Where-Object { $_.Handle -ne $main.Handle })
    if ($others.Count -ne 0) { Fail "a window beside the main one; the windows open: $(Get-WindowTitles)" }
}

# --- UI Automation ---------------------------------------------------------------------------
$UiaElement = [System.Windows.Automation.AutomationElement]
$UiaControl = [System.Windows.Automation.ControlType]
$UiaScope = [System.Windows.Automation.TreeScope]

function New-Condition($property, $value) {
    New-Object System.Windows.Automation.PropertyCondition -ArgumentList $property, $value
}
function All-Of([System.Windows.Automation.Condition[]] $conditions) {
    New-Object System.Windows.Automation.AndCondition -ArgumentList (, $conditions)
}
function Any-Of([System.Windows.Automation.Condition[]] $conditions) {
    New-Object System.Windows.Automation.OrCondition -ArgumentList (, $conditions)
}
function Get-Element($window) { $UiaElement::FromHandle($window.Handle) }

# The first control below $within of one of the control types $types whose $property is $value.
function Find-Control($within, $types, $property, [string] $value) {
    $kinds = @($types | ForEach-Object { New-Condition ($UiaElement::ControlTypeProperty) $_ })
    $kind = if ($kinds.Count -eq 1) { $kinds[0] } else { Any-Of $kinds }
    $within.FindFirst($UiaScope::Descendants, (All-Of @($kind, (New-Condition $property $value))))
}
function Find-Button($within, [string] $name) {
    Find-Control $within @($UiaControl::Button) ($UiaElement::NameProperty) $name
}

# Presses a button as a click does; Qt's buttons answer after the call has returned, so a button
# that opens a modal dialog does not hold this script up.
function Push-Button($button, [string] $what) {
    if (-not $button) { Fail "no button $what" }
    try {
        $button.GetCurrentPattern([System.Windows.Automation.InvokePattern]::Pattern).Invoke()
    } catch {
        Fail "$what could not be pressed through UI Automation: $($_.Exception.Message)"
    }
}

function Set-Text($field, [string] $text) {
    $field.GetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern).SetValue($text)
}
function Get-Text($field) {
    $field.GetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern).Current.Value
}

# The text a box shows: the names of its text controls, one a line.
function Get-BoxText($box) {
    $texts = $box.FindAll($UiaScope::Descendants, (New-Condition ($UiaElement::ControlTypeProperty) ($UiaControl::Text)))
    (@($texts | ForEach-Object { $_.Current.Name } | Where-Object { $_ }) -join "`n")
}

# --- the check -------------------------------------------------------------------------------
$status = 0
try {
    $exe = Join-Path (Resolve-Path $App).Path 'kestrova.exe'
    if (-not (Test-Path -LiteralPath $exe)) { Fail "no kestrova.exe in $App" }
    $convert = [bool]$Photos
    if ($convert -and -not $Reference) { Fail '-Photos needs -Reference (the Linux build''s copies)' }

    $names = @()
    if ($convert) {
        $script:step = 'photos'
        $work = Join-Path (Get-Location).Path 'ui-check'
        if (Test-Path -LiteralPath $work) { Remove-Item -LiteralPath $work -Recurse -Force }
        $inbox = (New-Item -ItemType Directory -Path (Join-Path $work 'photos')).FullName
        $given = @(Get-ChildItem -LiteralPath (Join-Path $Photos 'jpeg') -Filter *.jpg -File) +
                 @(Get-ChildItem -LiteralPath (Join-Path $Photos 'heic') -File |
                   Where-Object { @('.heic', '.heif', '.hif') -contains $_.Extension.ToLowerInvariant() })
        foreach ($photo in $given) {
            if ($names -contains $photo.Name) { Fail "two photos named $($photo.Name)" }
            Copy-Item -LiteralPath $photo.FullName -Destination $inbox
            $names += $photo.Name
        }
        if ($names.Count -lt 2) { Fail "fewer than two photos in $Photos\jpeg and $Photos\heic" }
        "photos: $($names.Count), in $inbox"
    }

    $script:step = 'start'
    $program = Start-Process -FilePath $exe -WorkingDirectory (Split-Path $exe) -PassThru
    $null = $program.Handle  # kept open, so that the exit code can still be read once it has ended
    $main = Wait-For 60 { Assert-Running; Find-Window 'Kestrova' }
    if (-not $main) { Fail "no window titled ""Kestrova"" within 60 s; the windows open: $(Get-WindowTitles)" }
    Assert-Alone $main
    # An error box may come a moment after the window.
    Start-Sleep -Seconds 3
    Assert-Alone $main
    $program.Refresh()
    "started: the window ""$($program.MainWindowTitle)"", alone"
    $window = Get-Element $main

    if ($convert) {
        $script:step = 'select'
        Push-Button (Find-Button $window 'Select Photos...') '"Select Photos..."'
        $dialogWindow = Wait-For 30 { Assert-Running; Find-Window 'Select iPhone photos' }
        if (-not $dialogWindow) { Fail "the file dialog did not open; the windows open: $(Get-WindowTitles)" }
        $dialog = Get-Element $dialogWindow
        # The common file dialog's name box and its Open button (control ids 1148 and 1).
        $nameBox = Wait-For 10 { Find-Control $dialog @($UiaControl::Edit) ($UiaElement::AutomationIdProperty) '1148' }
        if (-not $nameBox) { Fail 'the file dialog has no file-name box' }
        $open = Find-Control $dialog @($UiaControl::Button, $UiaControl::SplitButton) ($UiaElement::AutomationIdProperty) '1'
        if (-not $open) { Fail 'the file dialog has no Open button' }
        # The folder first (the dialog goes there), then the names, quoted, as a user types them.
        Set-Text $nameBox $inbox
        Push-Button $open 'the file dialog''s Open, after the folder'
        $null = Wait-For 5 { (Get-Text $nameBox) -ne $inbox }
        Start-Sleep -Seconds 1
        if (-not (Find-Window 'Select iPhone photos')) { Fail 'the file dialog closed when it was given the folder' }
        Set-Text $nameBox (($names | ForEach-Object { '"' + $_ + '"' }) -join ' ')
        Push-Button $open 'the file dialog''s Open, after the names'
        $closed = Wait-For 15 { -not (Find-Window 'Select iPhone photos') }
        if (-not $closed) { Fail "the file dialog did not take the names; the windows open: $(Get-WindowTitles)" }
        $selected = "$($names.Count) file(s) selected"
        $shown = Wait-For 5 { Find-Control $window @($UiaControl::Text) ($UiaElement::NameProperty) $selected }
        if (-not $shown) { Fail "the window does not say ""$selected""" }
        Assert-Alone $main
        "selected: $($names.Count) photos"

        $script:step = 'resize'
        $started = [DateTime]::UtcNow
        Push-Button (Find-Button $window 'Resize Photos') '"Resize Photos"'
        $boxWindow = Wait-For 300 { Assert-Running; Get-ProgramWindows | Where-Object { @('Done', 'Errors') -ccontains $_.Title } | Select-Object -First 1 }
        if (-not $boxWindow) { Fail "no box within 300 s; the windows open: $(Get-WindowTitles)" }
        $box = Get-Element $boxWindow
        Start-Sleep -Milliseconds 500  # the box's text is read once it is shown, not as it opens
        $text = Get-BoxText $box
        if ($boxWindow.Title -ne 'Done') { Fail "the batch ended with the box ""$($boxWindow.Title)"": $text" }
        "resized in $([int]([DateTime]::UtcNow - $started).TotalMilliseconds) ms (the press to the box); the box: $text"

        $script:step = 'done box'
        if ($text -cmatch ('(?m)^Resized ' + $names.Count + ' photo\(s\) to (.+?)\r?$')) {
            $named = $Matches[1].Trim()
        } else {
            Fail "the box does not say that $($names.Count) photos were resized: $text"
        }
        $expected = $names | ForEach-Object { [IO.Path]::GetFileNameWithoutExtension($_) + '_web.jpg' }
        if (-not (Test-Path -LiteralPath (Join-Path $named $expected[0]))) { Fail "the box names the folder $named, which does not hold $($expected[0])" }
        Push-Button (Find-Button $box 'OK') 'OK in the "Done" box'
        $gone = Wait-For 10 { -not (Find-Window 'Done') }
        if (-not $gone) { Fail 'the "Done" box stayed open after OK' }
        Assert-Alone $main

        $script:step = 'outputs'
        $copies = Join-Path $inbox 'web_resized'
        $bad = 0
        foreach ($name in $expected) {
            $linux = Join-Path $Reference $name
            $mine = Join-Path $copies $name
            if (-not (Test-Path -LiteralPath $linux)) { "NO Linux copy: $name"; $bad++; continue }
            if (-not (Test-Path -LiteralPath $mine)) { "MISSING: $name"; $bad++; continue }
            if ((Get-FileHash -LiteralPath $mine -Algorithm SHA256).Hash -ne (Get-FileHash -LiteralPath $linux -Algorithm SHA256).Hash) {
                "DIFFERENT: $name"; $bad++
            }
        }
        foreach ($extra in @(Get-ChildItem -LiteralPath $copies -File | Where-Object { $expected -notcontains $_.Name })) {
            "NOT EXPECTED: $($extra.Name)"; $bad++
        }
        if ($bad -ne 0) { Fail "$bad of the copies are not the Linux build's" }
        "outputs: all $($expected.Count) byte-identical to the Linux build's"
    }

    $script:step = 'close'
    Assert-Alone $main
    $program.Refresh()
    if (-not $program.CloseMainWindow()) { Fail 'kestrova.exe has no main window to close' }
    if (-not $program.WaitForExit(10000)) { Fail 'kestrova.exe was still running 10 s after its window was closed' }
    if ($program.ExitCode -ne 0) { Fail "kestrova.exe ended with exit code $($program.ExitCode)" }
    'closed: kestrova.exe ended with exit code 0'
    'Windows UI check: passed'
} catch {
    # Errors of PowerShell or of UI Automation itself are given the step too.
    $message = $_.Exception.Message
    if ($message -notlike 'windows-ui-check, step *') { $message = "windows-ui-check, step '$($script:step)': $message" }
    Write-Host $message
    $status = 1
} finally {
    if ($program -and -not $program.HasExited) { try { $program.Kill() } catch { } }
}
exit $status
