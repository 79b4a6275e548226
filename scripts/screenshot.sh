#!/usr/bin/env bash
# Saves docs/screenshot.png: the mail window of `kelvor-host gui`, under Xvfb
# and openbox, over a fresh database holding 44 mails in every state: a
# search in use, the list sorted by the sender's name and scrolling, one row
# of each state selected and the tooltip of a subject.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages
BUILD="${KELVOR_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS" --target kelvor-host KelvorMailClientDLL

HOST="$BUILD/hosts/cli/kelvor-host"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
DB="$WORK/demo.db"

"$HOST" --db "$DB" init
# The window only lists; nothing connects to this server.
ACCOUNT="$(KELVOR_DEMO_PASSWORD=demo "$HOST" --db "$DB" account add --user 1 \
  --mail office@kelvor.example --host 127.0.0.1:1 --login office \
  --password-env KELVOR_DEMO_PASSWORD)"

# EML_SEEN and EML_DOCINSERTED in every combination the list paints.
sqlite3 "$DB" <<SQL
insert into DOCUMENTS (doc_id, doc_idtxt) values (12, 'ВХ-12'), (15, 'ИЗХ-15'), (21, 'ВТР-21');
insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_FROMMAIL, EML_FROMNAME, EML_TO,
                    EML_DATE, EML_SEEN, EML_DOCINSERTED) values
 ('d01', $ACCOUNT, 'Заявление за достъп до информация', 'ivan.petrov@example.bg', 'Иван Петров', 'office@kelvor.example', '2026-12-22 09:41:00', 0, 0),
 ('d02', $ACCOUNT, 'Оферта за доставка на хартия', 'sales@paper.example', 'Хартия ООД', 'office@kelvor.example', '2026-12-22 08:15:00', 1, 0),
 ('d03', $ACCOUNT, 'Покана за заседание', 'secretary@council.example', 'Общински съвет', 'office@kelvor.example', '2026-12-21 16:02:00', 1, 12),
 ('d04', $ACCOUNT, 'Спечелихте награда!!!', 'winner@spam.example', '', 'office@kelvor.example', '2026-12-21 14:30:00', 0, -1),
 ('d05', $ACCOUNT, 'Отговор на писмо изх. № 15', 'maria@ministry.example', 'Мария Георгиева', 'office@kelvor.example', '2026-12-21 11:20:00', 0, 15),
 ('d06', $ACCOUNT, 'Re: График за отпуски', 'hr@kelvor.example', 'Човешки ресурси', 'office@kelvor.example', '2026-12-20 17:45:00', 1, 21),
 ('d07', $ACCOUNT, 'Жалба от гражданин', 'g.dimitrov@example.bg', 'Георги Димитров', 'office@kelvor.example', '2026-12-20 10:05:00', 0, 0),
 ('d08', $ACCOUNT, 'Invoice 2026-1187', 'billing@provider.example', 'Provider Ltd', 'office@kelvor.example', '2026-12-19 13:00:00', 1, -1),
 ('d09', $ACCOUNT, 'Уведомление за проверка', 'control@agency.example', 'Агенция по контрол', 'office@kelvor.example', '2026-12-19 09:12:00', 0, 0),
 ('d10', $ACCOUNT, 'Протокол от среща', 'p.stoyanova@example.bg', 'Петя Стоянова', 'office@kelvor.example', '2026-12-18 15:33:00', 1, 0),
 ('d11', $ACCOUNT, '', 'noreply@scanner.example', 'Скенер', 'office@kelvor.example', '2026-12-18 08:01:00', 0, 0),
 ('d12', $ACCOUNT, 'Искане за становище', 'legal@partner.example', 'Правен отдел', 'office@kelvor.example', '2026-12-17 12:44:00', 1, 0);
SQL
# Enough mails for the list to scroll, even under the search the picture
# shows.
for i in $(seq 13 44); do
  subject=("Справка за разходите" "Заповед за командировка" "Молба за отпуск" "Искане за информация")
  sender=("Счетоводство" "Деловодство" "Административен отдел" "Стопански отдел")
  seen=$(( i % 3 == 0 ? 1 : 0 ))
  inserted=0
  (( i % 7 == 0 )) && inserted=12
  (( i % 11 == 0 )) && inserted=-1
  day=$(( 16 - i / 4 ))
  printf "insert into EMAILS (EML_UIDL, EML_ACCOUNTID, EML_SUBJECT, EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE, EML_SEEN, EML_DOCINSERTED) values ('d%02d', %s, '%s № %d', 'office%d@example.bg', '%s', 'office@kelvor.example', '2026-12-%02d 1%d:%02d:00', %d, %d);\n" \
    "$i" "$ACCOUNT" "${subject[i % 4]}" "$i" "$(( i % 4 ))" "${sender[i % 4]}" "$day" "$(( i % 10 ))" "$(( i * 7 % 60 ))" "$seen" "$inserted"
done | sqlite3 "$DB"

mkdir -p "$ROOT/docs"
# With a window manager, so that the picture shows the window's frame and
# caption as a user sees them; the window comes up once openbox runs.
cat > "$WORK/gui.sh" <<'GUI'
openbox --sm-disable &
wm=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
"$@"
rc=$?
kill "$wm"
exit "$rc"
GUI
KELVOR_SCREENSHOT="$ROOT/docs/screenshot.png" \
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$WORK/gui.sh" "$HOST" --db "$DB" gui --user 1
echo "saved $ROOT/docs/screenshot.png"
