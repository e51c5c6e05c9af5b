# The Windows ZIP's program on a real Windows desktop, driven through UI Automation
# (System.Windows.Automation) as a user drives it. It runs only on Windows, in Windows
# PowerShell 5.1, whose .NET Framework holds UI Automation; the windows job of
# .github/workflows/windows-zip.yml runs it on the unzipped ZIP. Under wine,
# scripts/windows-gui-check.sh checks the same program.
#
#   windows-ui-check.ps1 -App FOLDER
#     Starts FOLDER\kestrova.exe. A window titled exactly "Kestrova" must appear within 60 s.
#     Then the window is closed as a user closes it (CloseMainWindow), and the program must end
#     within 10 s with exit code 0.
#   windows-ui-check.ps1 -App FOLDER -Photos DIR -Reference DIR
#     The same with one conversion in between: the photos of DIR\jpeg, DIR\heic and DIR\avif
#     (those the workflow's benchmark step takes), copied into one folder, are selected with
#     "Select Photos..." (the folder typed into the file dialog's name box; once the dialog shows
#     that folder, their names), "Resize Photos" is pressed, the "Done" box is read and closed
#     with OK, and every copy must have the SHA-256 of the Linux build's copy of that photo in
#     DIR (Reference), which is named as the program names it.
# From before the start to after the end, every top-level window that appears on the screen, of
# any process, is watched for: one the check does not expect (an error box of the program,
# Windows' missing-DLL box, a crash report) fails it, naming the window's title and owner. Each
# control it uses is waited for, at most for a time that the failure names with the control.
# Every failure says in which step it happened, loading UI Automation included. Leaves its photos
# and their copies in .\ui-check, and ends the program if it is still running.
param(
    [Parameter(Mandatory = $true)] [string] $App,
    [string] $Photos,
    [string] $Reference
)
Set-StrictMode -Version 2
$ErrorActionPreference = 'Stop'

$script:step = 'loading UI Automation'
$program = $null

function Fail([string] $why) { throw "windows-ui-check, step '$($script:step)': $why" }

# Every top-level window that appears while the check runs, of any process, is looked at ten
# times a second by a timer of its own, not only where the script waits: a window that is not one
# the check expects (an error box, Windows' missing-DLL box, a crash report) is kept, and the next
# look of the script fails naming its title and owner.
$watcherSource = @'
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

public static class KestrovaWindowWatch {
    public class Window { public IntPtr Handle; public string Title; public int Pid; public string Owner; }
    delegate bool EnumProc(IntPtr hwnd, IntPtr data);
    [DllImport("user32.dll")] static extern bool EnumWindows(EnumProc proc, IntPtr data);
    [DllImport("user32.dll")] static extern bool IsWindowVisible(IntPtr hwnd);
    [DllImport("user32.dll")] static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint pid);
    [DllImport("user32.dll", CharSet = CharSet.Unicode)]
    static extern int GetWindowText(IntPtr hwnd, StringBuilder text, int size);
    [DllImport("dwmapi.dll")] static extern int DwmGetWindowAttribute(IntPtr hwnd, int attribute, out int value, int size);

    static readonly object gate = new object();
    static readonly HashSet<IntPtr> before = new HashSet<IntPtr>();
    static string program = "";
    static string[] expected = new string[0];
    static bool untitledExpected;
    static Window unexpected;
    static Timer timer;

    static string OwnerOf(int pid) {
        try { return Process.GetProcessById(pid).ProcessName + ".exe"; } catch (Exception) { return "a process that has ended"; }
    }

    // The visible top-level windows (owned ones, dialogs and message boxes, included), less those
    // that Windows keeps cloaked (hidden store apps).
    public static Window[] Visible() {
        var found = new List<Window>();
        EnumWindows((hwnd, data) => {
            int cloaked;
            if (IsWindowVisible(hwnd) && !(DwmGetWindowAttribute(hwnd, 14, out cloaked, 4) == 0 && cloaked != 0)) {
                uint pid;
                GetWindowThreadProcessId(hwnd, out pid);
                var title = new StringBuilder(512);
                GetWindowText(hwnd, title, title.Capacity);
                found.Add(new Window { Handle = hwnd, Title = title.ToString(), Pid = (int)pid });
            }
            return true;
        }, IntPtr.Zero);
        return found.ToArray();
    }

    // The windows open now are the desktop's own; $name is the program's process name.
    public static void Start(string name) {
        lock (gate) {
            program = name;
            foreach (var w in Visible()) before.Add(w.Handle);
        }
        timer = new Timer(delegate { Look(); }, null, 0, 100);
    }

    // The titles the program's windows may have from now on; untitled ones too when $untitled
    // (a file dialog's drop-downs).
    public static void Expect(string[] titles, bool untitled) {
        lock (gate) { expected = titles; untitledExpected = untitled; }
    }

    // A window the check has found and expects from now on, whatever its title.
    public static void Allow(IntPtr handle) { lock (gate) { before.Add(handle); } }

    static void Look() {
        try {
            foreach (var w in Visible()) {
                lock (gate) {
                    if (unexpected != null) return;
                    if (before.Contains(w.Handle)) continue;
                    string owner = OwnerOf(w.Pid);
                    if (owner == program + ".exe" &&
                        (Array.IndexOf(expected, w.Title) >= 0 || (untitledExpected && w.Title.Length == 0)))
                        continue;
                    // Untitled windows of other processes (tooltips, menus' shadows) are no boxes.
                    if (owner != program + ".exe" && w.Title.Length == 0) continue;
                    w.Owner = owner;
                    unexpected = w;
                }
            }
        } catch (Exception) {
            // A window or process gone while looked at: the next look sees the screen anew.
        }
    }

    public static Window Unexpected() { lock (gate) { return unexpected; } }
    public static void Stop() { if (timer != null) timer.Dispose(); }
}
'@

function Get-ProgramWindows {
    if (-not $program) { return @() }
    @([KestrovaWindowWatch]::Visible() | Where-Object { $_.Pid -eq $program.Id })
}
function Get-WindowTitles {
    $titles = @(Get-ProgramWindows | ForEach-Object { '"' + $_.Title + '"' })
    if ($titles.Count -eq 0) { return 'none' }
    return $titles -join ', '
}
function Find-Window([string] $title) {
    Get-ProgramWindows | Where-Object { $_.Title -ceq $title } | Select-Object -First 1
}

# The program still running, and no window on the screen that the check does not expect.
function Assert-Calm {
    $stranger = [KestrovaWindowWatch]::Unexpected()
    if ($stranger) {
        Fail "a window appeared: ""$($stranger.Title)"" of $($stranger.Owner) (process $($stranger.Pid)); the program's windows: $(Get-WindowTitles)"
    }
    if ($program -and $program.HasExited) { Fail "kestrova.exe has ended, exit code $($program.ExitCode)" }
}

# Runs $probe every 250 ms until it returns something, for at most $seconds, looking out for
# strange windows as it waits; returns what the probe found, or fails saying that $what did not
# come within the time (and what $tell says of what there was instead).
function Wait-For([double] $seconds, [string] $what, [scriptblock] $probe, [scriptblock] $tell) {
    $deadline = [DateTime]::UtcNow.AddSeconds($seconds)
    while ($true) {
        Assert-Calm
        $found = & $probe
        if ($found) { return $found }
        if ([DateTime]::UtcNow -ge $deadline) {
            $instead = if ($tell) { "; $(& $tell)" } else { '' }
            Fail "no $what within $seconds s$instead; the program's windows: $(Get-WindowTitles)"
        }
        Start-Sleep -Milliseconds 250
    }
}

# Waits $seconds, looking out for strange windows all the while.
function Watch-For([double] $seconds) {
    $deadline = [DateTime]::UtcNow.AddSeconds($seconds)
    while ([DateTime]::UtcNow -lt $deadline) { Assert-Calm; Start-Sleep -Milliseconds 250 }
    Assert-Calm
}

# --- UI Automation ---------------------------------------------------------------------------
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

# The control, waited for up to $seconds: a window's controls come a moment after the window.
function Wait-Control([double] $seconds, [string] $what, $within, $types, $property, [string] $value) {
    Wait-For $seconds $what { Find-Control $within $types $property $value }
}
function Wait-Button([double] $seconds, $within, [string] $name, [string] $what) {
    Wait-Control $seconds "button $what" $within @($UiaControl::Button) ($UiaElement::NameProperty) $name
}

# Presses a button as a click does; Qt's buttons answer after the call has returned, so a button
# that opens a modal dialog does not hold this script up.
function Push-Button($button, [string] $what) {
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

# The folder a file dialog shows: its address bar is a toolbar named "Address: FOLDER".
function Get-DialogFolder($dialog) {
    $bars = $dialog.FindAll($UiaScope::Descendants, (New-Condition ($UiaElement::ControlTypeProperty) ($UiaControl::ToolBar)))
    foreach ($bar in @($bars)) {
        if ($bar.Current.Name -match '^[^:]+: ([A-Za-z]:\\.*)$') { return $Matches[1].TrimEnd('\') }
    }
    return $null
}
# The names of the items a file dialog lists.
function Get-DialogItems($dialog) {
    $items = $dialog.FindAll($UiaScope::Descendants, (New-Condition ($UiaElement::ControlTypeProperty) ($UiaControl::ListItem)))
    @($items | ForEach-Object { $_.Current.Name })
}

# --- the check -------------------------------------------------------------------------------
$status = 0
try {
    Add-Type -AssemblyName UIAutomationClient, UIAutomationTypes
    $UiaElement = [System.Windows.Automation.AutomationElement]
    $UiaControl = [System.Windows.Automation.ControlType]
    $UiaScope = [System.Windows.Automation.TreeScope]
    $script:step = 'compiling the window watcher'
    Add-Type -TypeDefinition $watcherSource

    $script:step = 'arguments'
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
        $avif = Join-Path $Photos 'avif'
        if (Test-Path -LiteralPath $avif) { $given += @(Get-ChildItem -LiteralPath $avif -Filter *.avif -File) }
        foreach ($photo in $given) {
            if ($names -contains $photo.Name) { Fail "two photos named $($photo.Name)" }
            Copy-Item -LiteralPath $photo.FullName -Destination $inbox
            $names += $photo.Name
        }
        if ($names.Count -lt 2) { Fail "fewer than two photos in $Photos\jpeg and $Photos\heic" }
        "photos: $($names.Count), in $inbox"
    }

    $script:step = 'start'
    [KestrovaWindowWatch]::Start([IO.Path]::GetFileNameWithoutExtension($exe))
    [KestrovaWindowWatch]::Expect(@('Kestrova'), $false)
    $program = Start-Process -FilePath $exe -WorkingDirectory (Split-Path $exe) -PassThru
    $null = $program.Handle  # kept open, so that the exit code can still be read once it has ended
    $main = Wait-For 60 'window titled "Kestrova"' { Find-Window 'Kestrova' }
    # From now on no other window of the program is expected under that title.
    [KestrovaWindowWatch]::Allow($main.Handle)
    [KestrovaWindowWatch]::Expect(@(), $false)
    # An error box may come a moment after the window.
    Watch-For 3
    $program.Refresh()
    "started: the window ""$($program.MainWindowTitle)"", alone"
    $window = Get-Element $main

    if ($convert) {
        $script:step = 'select'
        $select = Wait-Button 30 $window 'Select Photos...' '"Select Photos..."'
        [KestrovaWindowWatch]::Expect(@('Select iPhone photos'), $true)
        Push-Button $select '"Select Photos..."'
        $dialogWindow = Wait-For 30 'file dialog "Select iPhone photos"' { Find-Window 'Select iPhone photos' }
        $dialog = Get-Element $dialogWindow
        # The common file dialog's name box and its Open button (control ids 1148 and 1).
        $nameBox = Wait-Control 10 'file-name box of the file dialog' $dialog @($UiaControl::Edit) ($UiaElement::AutomationIdProperty) '1148'
        $open = Wait-Control 10 'Open button of the file dialog' $dialog @($UiaControl::Button, $UiaControl::SplitButton) ($UiaElement::AutomationIdProperty) '1'
        # The folder first (the dialog goes there), then the names, quoted, as a user types them;
        # the names only once the dialog shows that folder (its address bar, else its list).
        Set-Text $nameBox $inbox
        Push-Button $open 'the file dialog''s Open, after the folder'
        $script:step = 'select: the folder'
        $null = Wait-For 15 "file dialog showing the folder $inbox" {
            if (-not (Find-Window 'Select iPhone photos')) { Fail 'the file dialog closed when it was given the folder' }
            $shows = Get-DialogFolder $dialog
            if ($shows) { return $shows -eq $inbox.TrimEnd('\') }
            $listed = Get-DialogItems $dialog
            @($names | Where-Object { $listed -contains $_ -or $listed -contains [IO.Path]::GetFileNameWithoutExtension($_) }).Count -gt 0
        } {
            "its address bar: ""$(Get-DialogFolder $dialog)"", its list: $((Get-DialogItems $dialog) -join ', ')"
        }
        $script:step = 'select: the names'
        Set-Text $nameBox (($names | ForEach-Object { '"' + $_ + '"' }) -join ' ')
        Push-Button $open 'the file dialog''s Open, after the names'
        $null = Wait-For 15 'closing of the file dialog after the names' { -not (Find-Window 'Select iPhone photos') }
        [KestrovaWindowWatch]::Expect(@(), $false)
        $selected = "$($names.Count) file(s) selected"
        $null = Wait-Control 5 "text ""$selected"" in the window" $window @($UiaControl::Text) ($UiaElement::NameProperty) $selected
        "selected: $($names.Count) photos"

        $script:step = 'resize'
        $resize = Wait-Button 10 $window 'Resize Photos' '"Resize Photos"'
        [KestrovaWindowWatch]::Expect(@('Done', 'Errors'), $false)
        $started = [DateTime]::UtcNow
        Push-Button $resize '"Resize Photos"'
        $boxWindow = Wait-For 300 'box "Done" (or "Errors") after the batch' {
            Get-ProgramWindows | Where-Object { @('Done', 'Errors') -ccontains $_.Title } | Select-Object -First 1
        }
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
        $ok = Wait-Button 10 $box 'OK' 'OK in the "Done" box'
        Push-Button $ok 'OK in the "Done" box'
        $null = Wait-For 10 'closing of the "Done" box after OK' { -not (Find-Window 'Done') }
        [KestrovaWindowWatch]::Expect(@(), $false)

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
    Assert-Calm
    $program.Refresh()
    if (-not $program.CloseMainWindow()) { Fail 'kestrova.exe has no main window to close' }
    if (-not $program.WaitForExit(10000)) { Fail 'kestrova.exe was still running 10 s after its window was closed' }
    if ($program.ExitCode -ne 0) { Fail "kestrova.exe ended with exit code $($program.ExitCode)" }
    # A crash report or another box as it ended.
    $program = $null
    Watch-For 2
    'closed: kestrova.exe ended with exit code 0'
    'Windows UI check: passed'
} catch {
    # Errors of PowerShell, of .NET or of UI Automation itself are given the step too.
    $message = $_.Exception.Message
    if ($message -notlike 'windows-ui-check, step *') { $message = "windows-ui-check, step '$($script:step)': $message" }
    Write-Host $message
    $status = 1
} finally {
    try { [KestrovaWindowWatch]::Stop() } catch { }
    if ($program -and -not $program.HasExited) { try { $program.Kill() } catch { } }
}
exit $status
