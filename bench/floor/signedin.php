<?php
// The signed-in page in PHP under php-fpm, with the same reads and bytes as
// signedin-floor.c (the template's parts read once per worker).
static $parts = null;
if ($parts === null) $parts = explode("\n@@\n", file_get_contents(getenv('FLOOR_TEMPLATE') ?: $_SERVER['FLOOR_TEMPLATE']), 2);
$dir = $_SERVER['FLOOR_BOARD'];
file_get_contents("$dir/config.ra");
file_get_contents("$dir/config.kiv");
function cookie($name) { return isset($_COOKIE[$name]) ? (int)$_COOKIE[$name] : -1; }
function field($b, $at, $max) {
  $n = min(ord($b[$at]), $max - 1);
  return htmlspecialchars(substr($b, $at + 1, $n), ENT_QUOTES | ENT_HTML401, 'ISO-8859-1');
}
function at($name, $offset, $n) {
  $f = @fopen($name, 'rb');
  if (!$f) return '';
  fseek($f, $offset);
  $b = fread($f, $n);
  fclose($f);
  return strlen($b) === $n ? $b : '';
}
$uin = cookie('uin'); $uip = cookie('uip'); $uir = cookie('uir');
$user = $uir >= 0 ? at("$dir/msgbase/users.bbs", $uir * 1016, 1016) : '';
$sess = $uin >= 1000 ? at("$dir/websess.dat", ($uin - 1000) * 48, 48) : '';
if ($user === '' || unpack('V', $user, 383)[1] !== ($uip & 0xFFFFFFFF) || $sess === '' ||
    unpack('V', $sess, 0)[1] !== $uin || unpack('V', $sess, 4)[1] !== $uir) {
  header('Content-type: text/html');
  echo "not logged on\r\n";
  exit;
}
// The header lines come with the template; PHP sends its own set.
$head = $parts[0];
$split = strpos($head, "\r\n\r\n");
foreach (explode("\r\n", substr($head, 0, $split)) as $line) header($line);
header_remove('X-Powered-By');
$out = substr($head, $split + 4);
$out .= '<p>Welcome back, ' . field($user, 0, 36) . ' of ' . field($user, 36, 26) .
        '. This is call ' . unpack('V', $user, 456)[1] . " for you.</p>\r\n";
$out .= "<table class=\"list\">\r\n<thead><tr><th>Node</th><th>Name</th><th>From</th><th>Doing</th><th>Since</th></tr></thead>\r\n<tbody>\r\n";
$shown = 0;
$f = @fopen("$dir/useron.bbs", 'rb');
if ($f) {
  foreach ([1, 1000] as $first) {
    for ($node = $first; $node < $first + 9; ++$node) {
      fseek($f, ($node - 1) * 214);
      $r = fread($f, 214);
      if (strlen($r) !== 214) break;
      if (trim(substr($r, 1, min(ord($r[0]), 35))) === '' || (ord($r[72]) === 0 && unpack('V', $r, 206)[1] === 0)) continue;
      ++$shown;
      $out .= "<tr><td>$node</td><td>" . field($r, 0, 36);
      if (ord($r[36])) $out .= ' <span class="alias">(' . field($r, 36, 36) . ')</span>';
      $out .= '</td><td>' . field($r, 75, 26) . '</td><td>' . field($r, 103, 11) . '</td><td>' .
              date('H:i', unpack('l', $r, 210)[1]) . "</td></tr>\r\n";
    }
  }
  fclose($f);
}
$out .= "</tbody></table>\r\n<p>$shown callers are online.</p>\r\n" . $parts[1];
echo $out;
