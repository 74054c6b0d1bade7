if application "Google Chrome" is running then
    tell application "Google Chrome"
        set urlList to {}
        repeat with w in (every window)
            repeat with t in (every tab of w)
                set end of urlList to (URL of t)
            end repeat
        end repeat
        return urlList
    end tell
else
    return "NOT_RUNNING"
end if