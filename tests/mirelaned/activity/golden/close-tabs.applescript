if application "Google Chrome" is running then
    tell application "Google Chrome"
        set closedCount to 0
        repeat with w in (every window)
            set theTabs to (every tab of w)
            repeat with i from (count of theTabs) to 1 by -1
                try
                    set theTab to item i of theTabs
                    set tabURL to (URL of theTab)
                    if tabURL is not missing value and tabURL is in {"https://ex.test/a?q=\"x\"", "https://a.ex.test/b\\c"} then
                        close theTab
                        set closedCount to closedCount + 1
                    end if
                end try
            end repeat
        end repeat
        return closedCount
    end tell
else
    return "NOT_RUNNING"
end if