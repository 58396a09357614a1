import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, invoke, listen, windowLabel, type Unlisten } from "./bridge";
import { isHttpUrl } from "./format";
import {
  addFirst,
  allSelected as allSelectedIn,
  listFrom,
  mergeById,
  pickOffered,
  replaceById,
  selectAll as selectAllIn,
  selectedIds as selectedIdsIn,
  setSelected,
  shownLength,
  toggleSelected as toggleSelectedIn,
  withoutIds,
  type DownloadList,
} from "./downloadList";
import { callPaced, REMOVAL_PACE } from "./pacedCalls";
import { distinctIds, entryRemover } from "./entryRemoval";
import type {
  AppSettings,
  AppSnapshot,
  DownloadItem,
  DownloadOptions,
  FfmpegStatus,
  UnreadableHistory,
  VideoPreview,
} from "./records";
import { LoadingView } from "./LoadingView";
import { TitleBar } from "./TitleBar";
import { DownloadsScreen } from "./DownloadsScreen";
import { SettingsScreen } from "./SettingsScreen";
import type { Screen } from "./screen";

// Every preview runs yt-dlp, so the page only asks once the address has rested this long.
export const PREVIEW_DEBOUNCE_MS = 650;

// An empty list alone would read as a lost history: say why it is empty, and where the
// old one went.
function unreadableHistoryNotice(unreadable: UnreadableHistory): string {
  const opening = "Your download list could not be read, so it starts empty.";
  return unreadable.keptAs ? `${opening} Its contents were kept in ${unreadable.keptAs}.` : opening;
}

export function AppRoot() {
  const [screen, setScreen] = useState<Screen>("downloads");
  const [urlText, setUrlTextState] = useState("");
  // The field's text as last changed, for a reply that must know what the field holds
  // now and not at its last render.
  const urlTextRef = useRef("");
  const setUrlText = useCallback((text: string) => {
    urlTextRef.current = text;
    setUrlTextState(text);
  }, []);
  const [chosenOptions, setChosenOptions] = useState<DownloadOptions>({ quality: "best", format: "mp4" });
  const [preview, setPreview] = useState<VideoPreview | null>(null);
  const [previewError, setPreviewError] = useState("");
  const [previewLoading, setPreviewLoading] = useState(false);
  // The history lives in a list that changes in place (see downloadList.ts); `listVersion`
  // counts its changes, so that the page renders again after each.
  const downloads = useRef<DownloadList>(listFrom([]));
  const [listVersion, setListVersion] = useState(0);
  const [settings, setSettingsState] = useState<AppSettings | null>(null);
  const [ytDlpVersionText, setYtDlpVersionText] = useState("Checking…");
  const [currentFfmpegStatus, setCurrentFfmpegStatus] = useState<FfmpegStatus | null>(null);
  const [ffmpegChecking, setFfmpegChecking] = useState(false);
  const [guideShown, setGuideShown] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [ytDlpBusy, setYtDlpBusy] = useState(false);
  const [notice, setNotice] = useState("");
  const [ready, setReady] = useState(false);
  const [removing, setRemoving] = useState(false);

  // Replies and events that arrive after the page went away change nothing.
  const alive = useRef(true);
  // The settings as last changed, so a change made while an earlier save still runs
  // builds on that earlier change instead of on a stale render.
  const settingsRef = useRef<AppSettings | null>(null);
  // How many events each id has had: a resume reply older than an event is not applied.
  const eventCounts = useRef(new Map<string, number>());
  const previewRun = useRef(0);
  const submittingRef = useRef(false);
  const removingRef = useRef(false);
  // The ids whose removal this page heard succeed. The window's side may still send
  // events for one (a job that ran on), or answer a resume sent before the removal; none
  // of them brings its card back.
  const goneIds = useRef(new Set<string>());
  // Ids whose removal is asked for and not yet answered, with how many removals of each
  // wait: a card on its way out is not resumed.
  const leavingIds = useRef(new Map<string, number>());
  const leaving = useCallback((id: string, change: 1 | -1) => {
    const waiting = (leavingIds.current.get(id) ?? 0) + change;
    if (waiting > 0) leavingIds.current.set(id, waiting);
    else leavingIds.current.delete(id);
  }, []);
  const removeEntry = useMemo(() => {
    const remove = entryRemover((id) => invoke("delete_download", { id }));
    return (id: string) => {
      leaving(id, 1);
      return remove(id)
        .then(() => {
          goneIds.current.add(id);
        })
        .finally(() => leaving(id, -1));
    };
  }, [leaving]);

  const changeList = useCallback((change: (list: DownloadList) => DownloadList | void) => {
    downloads.current = change(downloads.current) ?? downloads.current;
    setListVersion((version) => version + 1);
  }, []);

  const setSettings = useCallback((next: AppSettings | null) => {
    settingsRef.current = next;
    setSettingsState(next);
  }, []);

  // Start-up: the three requests go out together; initialize_yt_dlp waits for the snapshot
  // because it needs the saved update choice.
  useEffect(() => {
    alive.current = true;
    let unlisten: Unlisten | null = null;

    invoke<AppSnapshot>("get_app_state").then(
      (snapshot) => {
        if (!alive.current) return;
        changeList(() => listFrom(snapshot.downloads));
        setSettings(snapshot.settings);
        setYtDlpVersionText(snapshot.ytDlpVersion ?? "Not installed");
        const historyNotice = snapshot.unreadableHistory ? unreadableHistoryNotice(snapshot.unreadableHistory) : "";
        if (historyNotice) setNotice(historyNotice);
        setReady(true);
        setYtDlpBusy(true);
        invoke<string>("initialize_yt_dlp", { checkForUpdate: snapshot.settings.alwaysCheckUpdates })
          .then(
            (version) => {
              if (alive.current) setYtDlpVersionText(version);
            },
            (error) => {
              // Said beside the word on the history while that still shows, not over it.
              if (alive.current) {
                setNotice((shown) =>
                  historyNotice && shown === historyNotice ? `${historyNotice} ${errorText(error)}` : errorText(error),
                );
              }
            },
          )
          .finally(() => {
            if (alive.current) setYtDlpBusy(false);
          });
      },
      (error) => {
        if (!alive.current) return;
        setNotice(errorText(error));
        setReady(true);
      },
    );

    invoke<FfmpegStatus>("get_ffmpeg_status").then(
      (status) => {
        if (alive.current) setCurrentFfmpegStatus(status);
      },
      () => {
        if (alive.current) setCurrentFfmpegStatus(null);
      },
    );

    listen<DownloadItem>("download-updated", (item) => {
      if (!alive.current || goneIds.current.has(item.id)) return;
      eventCounts.current.set(item.id, (eventCounts.current.get(item.id) ?? 0) + 1);
      changeList((list) => mergeById(list, item));
    }).then(
      (stop) => {
        if (alive.current) unlisten = stop;
        else stop();
      },
      () => {
        // Without a subscription the list just is not updated live.
      },
    );

    return () => {
      alive.current = false;
      unlisten?.();
    };
  }, [setSettings, changeList]);

  // The preview rule: any change of the address or of the yt-dlp busy state starts over.
  useEffect(() => {
    const run = ++previewRun.current;
    setPreview(null);
    setPreviewError("");
    setPreviewLoading(false);
    const url = urlText.trim();
    if (ytDlpBusy || !isHttpUrl(url)) return;

    const current = () => alive.current && run === previewRun.current;
    const timer = setTimeout(() => {
      setPreviewLoading(true);
      invoke<VideoPreview>("get_video_preview", { url })
        .then(
          (reply) => {
            if (!current()) return;
            setPreview(reply);
            setChosenOptions((chosen) => ({
              quality: pickOffered(reply.supportedQualities, chosen.quality, "best"),
              format: pickOffered(reply.supportedFormats, chosen.format, "mp4"),
            }));
          },
          (error) => {
            if (current()) setPreviewError(errorText(error));
          },
        )
        .finally(() => {
          if (current()) setPreviewLoading(false);
        });
    }, PREVIEW_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [urlText, ytDlpBusy]);

  const startDownload = () => {
    const url = urlText.trim();
    // Enter in the URL field submits only while the download button is enabled.
    if (url === "" || submittingRef.current || !preview || ytDlpBusy) return;
    submittingRef.current = true;
    setNotice("");
    setSubmitting(true);
    invoke<DownloadItem>("start_download", { url, options: chosenOptions, preview })
      .then(
        (item) => {
          if (!alive.current || goneIds.current.has(item.id)) return;
          // The job's first event may come before this reply. That event is newer than
          // the reply's item (which only knows the moment of creation), so the entry
          // it made keeps its place and its state; the reply adds nothing then.
          changeList((list) => addFirst(list, item));
          // The field empties only while it still holds what was downloaded: an address
          // typed or pasted since stays, with its own preview on the way.
          if (urlTextRef.current.trim() === url) {
            setUrlText("");
            setPreview(null);
          }
        },
        (error) => {
          if (alive.current) setNotice(errorText(error));
        },
      )
      .finally(() => {
        submittingRef.current = false;
        if (alive.current) setSubmitting(false);
      });
  };

  // The cards' actions stay the same functions from render to render, so that a card
  // whose entry did not change is not drawn again.
  const pauseDownload = useCallback((item: DownloadItem) => {
    setNotice("");
    invoke("pause_download", { id: item.id }).catch((error) => {
      if (alive.current) setNotice(`Could not pause this download: ${errorText(error)}`);
    });
  }, []);

  const resumeDownload = useCallback((item: DownloadItem) => {
    if (leavingIds.current.has(item.id)) return;
    setNotice("");
    const eventsBefore = eventCounts.current.get(item.id) ?? 0;
    invoke<DownloadItem>("resume_download", { id: item.id }).then(
      (resumed) => {
        if (!alive.current || goneIds.current.has(item.id)) return;
        // An event that came in meanwhile already carries the new job's state, which is
        // newer than this reply: a job that failed at once must not show as running.
        changeList((list) => {
          if ((eventCounts.current.get(resumed.id) ?? 0) === eventsBefore) replaceById(list, resumed);
          setSelected(list, resumed.id, false);
        });
      },
      (error) => {
        // A removal that overtook the resume took the entry as asked.
        if (alive.current && !goneIds.current.has(item.id)) setNotice(`Could not resume this download: ${errorText(error)}`);
      },
    );
  }, [changeList]);

  const removeDownload = useCallback((item: DownloadItem) => {
    if (item.status === "downloading") return;
    setNotice("");
    removeEntry(item.id).then(
      () => {
        if (!alive.current) return;
        changeList((list) => withoutIds(list, new Set([item.id])));
      },
      (error) => {
        if (alive.current) setNotice(`Could not remove this download: ${errorText(error)}`);
      },
    );
  }, [changeList]);

  const revealDownload = useCallback((item: DownloadItem) => {
    if (item.status !== "complete" || !item.filePath) return;
    setNotice("");
    invoke("plugin:opener|reveal_item_in_dir", { paths: [item.filePath] }).catch((error) => {
      if (alive.current) setNotice(`Could not open the video's folder: ${errorText(error)}`);
    });
  }, []);

  const playDownload = useCallback((item: DownloadItem) => {
    if (item.status !== "complete" || !item.filePath) return;
    setNotice("");
    invoke("plugin:opener|open_path", { path: item.filePath }).catch((error) => {
      if (alive.current) setNotice(`Could not open the video: ${errorText(error)}`);
    });
  }, []);

  // The ticks stay as they are while a removal runs (see removeSelected).
  const toggleSelected = useCallback((id: string) => {
    if (removingRef.current) return;
    changeList((list) => toggleSelectedIn(list, id));
  }, [changeList]);

  const selectAll = useCallback(() => {
    if (removingRef.current) return;
    changeList((list) => selectAllIn(list, !allSelectedIn(list)));
  }, [changeList]);

  const removeSelected = useCallback(() => {
    // A long removal changes nothing on screen until it ends; a second press meanwhile
    // would only send it again.
    if (removingRef.current) return;
    const ids = distinctIds(selectedIdsIn(downloads.current));
    if (ids.length === 0) return;
    // As many entries as the button counts: a removal of an id takes every entry with it.
    const asked = downloads.current.selected;
    setNotice("");
    removingRef.current = true;
    setRemoving(true);
    // The ticks cannot change while the removal runs, and none of its cards is resumed:
    // what the ticks showed at the press is what goes.
    for (const id of ids) leaving(id, 1);
    // One call per entry, paced, so that a long selection does not hold the window (see
    // pacedCalls.ts); the list changes once, at the end, by what was taken out. A write
    // that fails part-way leaves the rest in the history, and so on screen.
    const removed = new Set<string>();
    let firstFailure: unknown = null;
    let failed = false;
    const removeOne = (id: string) =>
      removeEntry(id).then(
        () => {
          removed.add(id);
        },
        (error) => {
          if (!failed) firstFailure = error;
          failed = true;
        },
      );
    callPaced(ids, removeOne, REMOVAL_PACE)
      .then(() => {
        if (!alive.current) return;
        let taken = 0;
        changeList((list) => {
          const next = withoutIds(list, removed);
          taken = shownLength(list) - shownLength(next);
          // What stays keeps its ticks, ready for another try.
          if (!failed) selectAllIn(next, false);
          return next;
        });
        if (!failed) return;
        const reason = errorText(firstFailure);
        setNotice(
          taken === 0
            ? `Could not remove the selected downloads: ${reason}`
            : `Removed ${taken} of ${asked} downloads. The rest could not be removed: ${reason}`,
        );
      })
      .finally(() => {
        for (const id of ids) leaving(id, -1);
        removingRef.current = false;
        if (alive.current) setRemoving(false);
      });
  }, [changeList, removeEntry, leaving]);

  const changeSettings = (change: (current: AppSettings) => AppSettings) => {
    const current = settingsRef.current;
    if (!current) return;
    const next = change(current);
    setSettings(next);
    invoke("save_settings", { settings: next }).then(
      () => {
        if (alive.current) setNotice("Settings saved");
      },
      (error) => {
        if (alive.current) setNotice(errorText(error));
      },
    );
  };

  const chooseFolder = () => {
    invoke<string | null>("choose_download_directory").then(
      (folder) => {
        if (!alive.current || typeof folder !== "string" || folder === "") return;
        // Applied to the settings as they are when the picker answers, not when it opened.
        changeSettings((current) => ({ ...current, saveDirectory: folder }));
      },
      () => {
        // A picker that could not be shown changes nothing.
      },
    );
  };

  const refreshYtDlp = () => {
    setYtDlpBusy(true);
    setNotice("");
    invoke<string>("initialize_yt_dlp", { checkForUpdate: true })
      .then(
        (version) => {
          if (!alive.current) return;
          setYtDlpVersionText(version);
          setNotice("yt-dlp is up to date");
        },
        (error) => {
          if (alive.current) setNotice(errorText(error));
        },
      )
      .finally(() => {
        if (alive.current) setYtDlpBusy(false);
      });
  };

  const refreshFfmpeg = () => {
    setFfmpegChecking(true);
    invoke<FfmpegStatus>("get_ffmpeg_status")
      .then(
        (status) => {
          if (alive.current) setCurrentFfmpegStatus(status);
        },
        (error) => {
          if (alive.current) setNotice(`Could not check FFmpeg: ${errorText(error)}`);
        },
      )
      .finally(() => {
        if (alive.current) setFfmpegChecking(false);
      });
  };

  const windowCommand = (command: string) => {
    invoke(command, { label: windowLabel() }).catch(() => {});
  };

  if (!ready) return <LoadingView />;

  return (
    <main className="app-shell">
      <TitleBar
        screen={screen}
        onClose={() => windowCommand("plugin:window|close")}
        onMinimize={() => windowCommand("plugin:window|minimize")}
        onToggleMaximize={() => windowCommand("plugin:window|toggle_maximize")}
        onOpenSettings={() => setScreen("settings")}
      />
      {screen === "downloads" ? (
        <DownloadsScreen
          urlText={urlText}
          onUrlTextChange={setUrlText}
          chosenOptions={chosenOptions}
          onChosenOptionsChange={setChosenOptions}
          preview={preview}
          previewError={previewError}
          previewLoading={previewLoading}
          submitting={submitting}
          ytDlpBusy={ytDlpBusy}
          notice={notice}
          onSubmit={startDownload}
          downloads={downloads.current}
          listVersion={listVersion}
          onToggleSelected={toggleSelected}
          onSelectAll={selectAll}
          onRemoveSelected={removeSelected}
          removing={removing}
          onPause={pauseDownload}
          onResume={resumeDownload}
          onRemove={removeDownload}
          onReveal={revealDownload}
          onPlay={playDownload}
        />
      ) : (
        <SettingsScreen
          settings={settings}
          ytDlpVersionText={ytDlpVersionText}
          ytDlpBusy={ytDlpBusy}
          ffmpegStatus={currentFfmpegStatus}
          ffmpegChecking={ffmpegChecking}
          guideShown={guideShown}
          notice={notice}
          onBack={() => setScreen("downloads")}
          onToggleCheckUpdates={() => changeSettings((s) => ({ ...s, alwaysCheckUpdates: !s.alwaysCheckUpdates }))}
          onToggleBrowserCookies={() => changeSettings((s) => ({ ...s, useBrowserCookies: !s.useBrowserCookies }))}
          onCookieBrowserChange={(browser) => changeSettings((s) => ({ ...s, cookieBrowser: browser }))}
          onChooseFolder={chooseFolder}
          onRefreshYtDlp={refreshYtDlp}
          onRefreshFfmpeg={refreshFfmpeg}
          onToggleGuide={() => setGuideShown((shown) => !shown)}
        />
      )}
    </main>
  );
}
